// Outside input crafted to break the readers: the files in the configuration folder (the child
// can edit them), the backend's answers and the rows of the request cache, with values nested
// far deeper than any real one and texts far longer. Every reader must refuse such input with a
// short message and go on; nothing may crash (the sanitizer build runs this too).

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/agent_cache.h"
#include "backend/policy_sync.h"
#include "base/text.h"
#include "config/agent_config.h"
#include "enforce/agent_monitor.h"
#include "support/backend_double.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvenor {
namespace {

using testing::at;
using testing::BackendDouble;
using testing::FakePlatform;
using testing::LogCapture;
using testing::TempDir;
using testing::write_file;

// Deep enough to overflow the stack of any reader or writer that recurses once per level.
std::string deeply_nested() {
  constexpr std::size_t depth = 100'000;
  return std::string(depth, '[') + std::string(depth, ']');
}

const std::string kTooDeep = "the JSON nests deeper than 64 levels";

// No log line may carry more than an excerpt of what it complains about.
void expect_short_lines(const LogCapture& log) {
  for (const auto& line : log.lines()) {
    EXPECT_LT(line.size(), 600u) << line.substr(0, 600);
  }
}

class HostileInputTest : public ::testing::Test {
 protected:
  HostileInputTest() { platform.clock.set_utc(at(2025, 3, 1, 10, 0, 0)); }  // day 2025-03-01

  TempDir dir;
  FakePlatform platform;
  LogCapture log;
};

struct FileCase {
  const char* name;
  const char* file;
  std::string content;
  std::string warning;
};

TEST_F(HostileInputTest, CraftedFilesAreRefusedBrieflyWithTheDefaultsKept) {
  const std::string long_text(100'000, 'x');
  const std::string nested_list = std::string(60, '[') + std::string(60, ']');
  const std::vector<FileCase> cases = {
      {"ConfigNestedTooDeeply", "config.json",
       R"({"device_id": "dev-1", "backend_url": )" + deeply_nested() + "}",
       "[WARNING] Config: Failed to load config file: " + kTooDeep},
      // With today's pause date the pause count is read, and its failure reported.
      {"PolicyCacheNestedTooDeeply", "policy_cache.json",
       R"({"pause_date": "2025-03-01", "paused": true, "pauses_today": )" + deeply_nested() +
           R"(, "dry_run": false})",
       "[WARNING] Config: Failed to load cached policy: " + kTooDeep},
      {"MonitorStateNestedTooDeeply", "monitor_state.json",
       R"({"date": "2025-03-01", "total_seconds": )" + deeply_nested() + "}",
       "[WARNING] Monitor: Failed to load state: " + kTooDeep},
      // A bad value is named by its type, never written out.
      {"PauseCountList", "policy_cache.json",
       R"({"pause_date": "2025-03-01", "pauses_today": )" + nested_list + "}",
       "[WARNING] Config: Failed to load cached policy: pauses_today is not a whole number: "
       "found array"},
      {"PauseCountText", "policy_cache.json",
       R"({"pause_date": "2025-03-01", "pauses_today": ")" + long_text + R"("})",
       "[WARNING] Config: Failed to load cached policy: pauses_today is not a whole number: "
       "found string"},
      // A text that must be quoted is quoted in part.
      {"CachedAtText", "policy_cache.json", R"({"cached_at": ")" + long_text + R"("})",
       "[WARNING] Config: Failed to load cached policy: Invalid isoformat string: '" +
           std::string(LOG_EXCERPT_LIMIT, 'x') + "'... (100000 bytes)"},
      {"UnclosedString", "config.json", R"({"backend_url": ")" + long_text,
       "[WARNING] Config: Failed to load config file: "},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    log.clear();
    write_file(folder / c.file, c.content);
    AgentConfig config(platform.services, folder.path());
    CacheManager cache(config, platform.clock);
    UsageMonitor monitor(config, cache, platform.services);
    EXPECT_TRUE(log.contains(c.warning));
    EXPECT_EQ(config.device_id.get(), "");
    EXPECT_EQ(config.backend_url.get(), "");
    EXPECT_FALSE(config.paused);
    EXPECT_TRUE(config.dry_run);
    EXPECT_EQ(monitor.get_active_minutes(), 0.0);
    expect_short_lines(log);
  }
}

TEST_F(HostileInputTest, BackendAnswersNestedTooDeeplyCountAsFailedExchanges) {
  BackendDouble backend;
  const std::string deep_data = R"({"data": {"daily_limit": )" + deeply_nested() + "}}";
  backend.answer("POST", "/api/agent/register", {200, deep_data});
  backend.answer("GET", "/api/agent/policy", {200, deep_data});
  backend.answer(
      "GET", "/api/agent/extension/status",
      {200, R"({"data": {"approved": true, "approved_minutes": )" + deeply_nested() + "}}"});
  AgentConfig config(platform.services, dir.path());
  PolicySync& sync = connect_to_backend(config, platform.services);
  config.backend_url.set(backend.url());

  EXPECT_FALSE(sync.api.register_device("KIDS-PC", "hw-1", "kid").has_value());
  EXPECT_TRUE(log.contains("[ERROR] API: Network error during registration: " + kTooDeep));
  EXPECT_FALSE(sync.api.fetch_policy().has_value());
  EXPECT_TRUE(log.contains("[WARNING] API: Network error fetching policy: " + kTooDeep));
  EXPECT_EQ(config.check_extension_status(), (std::pair<bool, std::int64_t>{false, 0}));
  EXPECT_EQ(config.daily_limit.get(), Number::integer(120));

  // An answer that is one long broken text: the complaint quotes only a little of it.
  backend.answer("GET", "/api/agent/policy", {200, R"({"data": ")" + std::string(100'000, 'x')});
  log.clear();
  EXPECT_FALSE(sync.api.fetch_policy().has_value());
  EXPECT_TRUE(log.contains("[WARNING] API: Network error fetching policy: "));
  expect_short_lines(log);
}

TEST_F(HostileInputTest, ACachedRequestNestedTooDeeplyIsDroppedAndTheOthersKept) {
  AgentConfig config(platform.services, dir.path());
  CacheManager cache(config, platform.clock);
  Json payload = Json::object();
  payload["date"] = "2025-03-01";
  cache.cache_request("usage/report", payload);

  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_to_utf8(cache.db_path()).c_str(), &handle, SQLITE_OPEN_READWRITE,
                            nullptr),
            SQLITE_OK);
  const std::string insert =
      "INSERT INTO cache (endpoint, payload, created_at) VALUES ('heartbeat', '" + deeply_nested() +
      "', '2025-03-01T09:00:00+00:00')";
  EXPECT_EQ(sqlite3_exec(handle, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);

  const auto requests = cache.get_cached_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].endpoint, "usage/report");
  EXPECT_EQ(log.count("Dropping cached request 2: its payload is not valid JSON"), 1);
  EXPECT_EQ(cache.get_cached_requests().size(), 1u) << "the dropped row is gone";
}

}  // namespace
}  // namespace halvenor
