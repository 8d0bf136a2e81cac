// cache.db as a whole file, damaged any way at all, met by the agent's start: the cache manager
// built on it, its rows read, a request stored and read back, and the usage monitor's replay of
// what is there. A file SQLite finds damaged is moved aside byte for byte and a new, empty cache
// started; a file the manager cannot use otherwise is left as it was; every later failure is a
// std::runtime_error that the agent's passes catch, never a crash, a hang or another exception.
//
// The seeds are real cache files (small pages, so that several fit the fuzz length).

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/agent_cache.h"
#include "backend/policy_sync.h"
#include "config/agent_config.h"
#include "enforce/agent_monitor.h"
#include "fuzz_support.h"
#include "support/test_access.h"

namespace halvenor::fuzzing {
namespace {

// The files a damaged cache was moved to ("cache.db.damaged-...", and its journal).
std::vector<std::filesystem::path> moved_aside(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("cache.db.damaged-") && !name.ends_with("-journal")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Empties the folder of everything an earlier input left but the agent's JSON files.
void clear_cache_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> old;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("cache.db")) {
      old.push_back(entry.path());
    }
  }
  for (const auto& path : old) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
  }
}

bool holds_probe(const std::vector<CachedRequest>& rows, const Json& probe) {
  for (const CachedRequest& row : rows) {
    if (row.endpoint == "heartbeat" && row.payload == probe) {
      return true;
    }
  }
  return false;
}

}  // namespace
}  // namespace halvenor::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  static AgentFiles& files = agent_files();
  static FuzzPlatform& platform = files.platform;
  static const std::filesystem::path& folder = files.folder;
  static AgentConfig& config = connected_config();
  static std::int64_t probes = 0;

  const std::string_view bytes = as_text(data, size);
  clear_cache_files(folder);
  const std::filesystem::path db = folder / "cache.db";
  write_bytes(db, bytes);
  platform.http.reset();
  platform.http.fallback({false, 200, "{}"});

  CacheManager cache(config, platform.clock);
  const std::vector<std::filesystem::path> aside = moved_aside(folder);
  require(aside.size() <= 1, "a damaged cache was moved aside more than once");
  if (!aside.empty()) {
    require(read_bytes(aside[0]) == bytes, "a damaged cache was not kept as it was");
    require(cache.available(), "no new cache was started in place of a damaged one");
  } else if (!cache.available()) {
    require(read_bytes(db) == bytes, "a cache the agent cannot use was changed");
  }

  const Json probe = {{"timestamp", "probe-" + std::to_string(++probes)}};
  try {
    const std::vector<CachedRequest> rows = cache.get_cached_requests();
    if (!aside.empty()) {
      require(rows.empty(), "a new cache in place of a damaged one has rows");
    }
    const bool stored = cache.cache_request("heartbeat", probe);
    require(stored == cache.available(),
            "a request is stored without a cache, or refused with one");
    if (stored && !holds_probe(cache.get_cached_requests(), probe)) {
      require(false, "a stored request does not read back", std::string(bytes));
    }
  } catch (const std::runtime_error&) {
    // A failure the agent's passes catch and log.
  }
  // The monitor's replay, as its first pass makes it.
  try {
    UsageMonitor monitor(config, cache, platform.services);
    testing::access(monitor)._retry_cached();
  } catch (const std::runtime_error&) {
    // The pass ends with the failure logged.
  }
  return 0;
}
