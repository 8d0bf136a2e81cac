#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/agent_config.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "platform/clock.h"

namespace halvenor {

// A request that could not reach the backend, as it was stored.
struct CachedRequest {
  std::int64_t id;
  std::string endpoint;
  Json payload;
};

// Requests waiting for the backend to come back, kept in SQLite so that they outlive a restart.
// Every operation opens its own connection and closes it before returning, under one lock, so
// that no connection is shared between threads and operations never overlap. Failures (the file
// cannot be opened or written, it is damaged, the disk is full) throw std::runtime_error; each
// write is a single statement, so nothing half-written stays behind.
class CacheManager {
 public:
  // Creates {config_dir}/cache.db with its table when they are missing.
  CacheManager(const AgentConfig& config, platform::Clock& clock);
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;

  // Stores the payload as one-line ASCII JSON, stamped with the clock's present UTC time.
  void cache_request(const std::string& endpoint, const Json& payload);
  // Every stored request, oldest time stamp first. A row whose payload no longer parses is
  // deleted and reported in the log rather than returned, so that it cannot block the others.
  std::vector<CachedRequest> get_cached_requests();
  // Deletes the request; an id that is not stored is not an error.
  void remove_cached(std::int64_t cache_id);

  const std::filesystem::path& db_path() const { return db_path_; }

 private:
  platform::Clock& clock_;
  std::filesystem::path db_path_;
  std::mutex lock_;
  logging::Logger logger_{"Cache"};
};

}  // namespace halvenor
