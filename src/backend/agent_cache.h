#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "base/logging.h"
#include "config/agent_config.h"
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
//
// The cache is not worth the enforcement: a cache.db that is damaged (or is not a file at all)
// is moved aside when the manager is built and a new one is started, and when no usable
// database can be had the agent runs without one. Requests that cannot be delivered are then
// lost, each with a log line.
class CacheManager {
 public:
  // Creates {config_dir}/cache.db with its table when they are missing. Never throws.
  CacheManager(const AgentConfig& config, platform::Clock& clock);
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;

  // Stores the payload as one-line ASCII JSON, stamped with the clock's present UTC time. False
  // (with a warning) when there is no offline cache and the request is lost.
  bool cache_request(const std::string& endpoint, const Json& payload);
  // Every stored request, oldest time stamp first. A row whose payload no longer parses is
  // deleted and reported in the log rather than returned, so that it cannot block the others.
  std::vector<CachedRequest> get_cached_requests();
  // Deletes the request; an id that is not stored is not an error.
  void remove_cached(std::int64_t cache_id);

  const std::filesystem::path& db_path() const { return db_path_; }
  // False when the agent runs without an offline cache.
  bool available() const { return available_; }

 private:
  void create_table();
  // Moves a damaged database (and its journal) aside; the new name, or nothing when it cannot.
  std::optional<std::filesystem::path> move_aside(const std::string& reason);

  platform::Clock& clock_;
  std::filesystem::path db_path_;
  bool available_ = true;
  std::mutex lock_;
  logging::Logger logger_{"Cache"};
};

}  // namespace halvenor
