// A cached request's row as the child may leave it in cache.db, read back and replayed by the
// usage monitor's pass as the agent replays it.
//
// The first byte picks the row's endpoint and whether the backend takes the replayed request;
// the rest is the row's payload text.

#include <sqlite3.h>

#include <string>

#include "backend/agent_cache.h"
#include "backend/policy_sync.h"
#include "config/agent_config.h"
#include "enforce/agent_monitor.h"
#include "fuzz_support.h"
#include "support/test_access.h"

namespace halvenor::fuzzing {
namespace {

// Empties the table and stores the one row, as another program writing the file would.
void store_row(const std::filesystem::path& db, const std::string& endpoint,
               std::string_view payload) {
  sqlite3* handle = nullptr;
  require(sqlite3_open(db.c_str(), &handle) == SQLITE_OK, "cache.db cannot be opened");
  require(sqlite3_exec(handle, "DELETE FROM cache", nullptr, nullptr, nullptr) == SQLITE_OK,
          "the cache table cannot be emptied");
  sqlite3_stmt* insert = nullptr;
  require(sqlite3_prepare_v2(handle,
                             "INSERT INTO cache (endpoint, payload, created_at) VALUES (?, ?, "
                             "'2025-03-01T10:00:00+00:00')",
                             -1, &insert, nullptr) == SQLITE_OK,
          "the row cannot be prepared");
  sqlite3_bind_text(insert, 1, endpoint.data(), static_cast<int>(endpoint.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_text(insert, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
  require(sqlite3_step(insert) == SQLITE_DONE, "the row cannot be stored");
  sqlite3_finalize(insert);
  sqlite3_close(handle);
}

}  // namespace
}  // namespace halvenor::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  static FuzzPlatform& platform = agent_files().platform;
  static AgentConfig& config = connected_config();
  static CacheManager cache(config, platform.clock);
  static const char* const kEndpoints[] = {"usage/report", "heartbeat", "usage/report",
                                           "abnormal/report"};
  if (size == 0) {
    return 0;
  }
  const std::uint8_t selector = data[0];
  const std::string endpoint = kEndpoints[selector & 0x03];
  const bool backend_takes_it = (selector & 0x04) == 0;
  const std::string_view payload = as_text(data + 1, size - 1);

  platform.http.reset();
  platform.http.fallback({false, backend_takes_it ? 200 : 503, "{}"});
  store_row(cache.db_path(), endpoint, payload);

  const auto parsed = parse_json_text(payload);
  {
    UsageMonitor monitor(config, cache, platform.services);
    testing::access(monitor)._retry_cached();
  }
  const std::size_t left = cache.get_cached_requests().size();
  if (!parsed) {
    require(left == 0, "a row whose payload is not JSON stays in the cache", payload);
    require(platform.http.requests().empty(), "a row whose payload is not JSON was replayed",
            payload);
    return 0;
  }
  if (!backend_takes_it && !platform.http.requests().empty()) {
    require(left == 1, "a request the backend refused was dropped", payload);
  }
  if (backend_takes_it) {
    require(left == 0, "a delivered request stays in the cache", payload);
  }
  // What is replayed goes out as a one-line JSON body.
  for (const auto& request : platform.http.requests()) {
    require(parse_json_text(request.body).ok(), "a replayed request's body is not JSON",
            request.body);
    require(request.body.find('\n') == std::string::npos, "a replayed body is not one line",
            request.body);
  }
  return 0;
}
