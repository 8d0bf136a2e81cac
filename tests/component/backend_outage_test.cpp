// The monitor and the heartbeat loop together while the backend goes away and comes back:
// nothing that should reach the backend is lost, and what was stored arrives in order.

#include <gtest/gtest.h>

#include "backend/agent_cache.h"
#include "backend/agent_heartbeat.h"
#include "backend/policy_sync.h"
#include "base/time_text.h"
#include "enforce/agent_monitor.h"
#include "support/backend_double.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_access.h"

namespace halvenor {
namespace {

using namespace std::chrono;
using testing::BackendDouble;
using testing::FakePlatform;
using testing::LogCapture;
using testing::TempDir;
using testing::write_file;

TEST(BackendOutageTest, StoredRequestsAreReplayedInOrderOnceTheBackendAnswers) {
  TestAccess<UsageMonitor>::forget_session_kind();
  TempDir dir;
  FakePlatform platform;
  LogCapture log;
  BackendDouble backend;
  platform.clock.set_utc(UtcTime(sys_days{year{2025} / 3 / 1} + hours{10}));
  platform.processes.answer("whoami", "KIDS-PC\\kid\r\n");
  platform.workstation.set_session_client("");
  platform.workstation.set_ticks(5000, 6000);
  for (const char* path : {"/api/agent/heartbeat", "/api/agent/usage/report"}) {
    backend.answer("POST", path, {200, "{}"});
  }
  backend.answer("GET", "/api/agent/policy", {200, R"({"data": {"dry_run": false}})"});
  write_file(dir / "config.json",
             R"({"backend_url": ")" + backend.url() + R"(", "device_id": "dev-1"})");
  AgentConfig config(platform.services, dir.path());
  connect_to_backend(config, platform.services);
  CacheManager cache(config, platform.clock);
  UsageMonitor monitor(config, cache, platform.services);
  HeartbeatReporter heartbeat(config, cache, platform.clock);

  // An old report of the previous service day is still waiting from an earlier run.
  cache.cache_request("usage/report",
                      Json::parse(R"({"date": "2025-02-28", "total_minutes": 42.0})"));
  platform.clock.advance(1);

  // Both loops run a pass every 10 seconds; the backend is down for 3 minutes.
  const auto both_pass = [&] {
    heartbeat.run_pass();
    monitor.run_pass();
    platform.clock.advance(10);
  };
  both_pass();  // backend still up: the stale row is dropped by the replay
  EXPECT_TRUE(log.contains("Dropping stale usage cache (date=2025-02-28, today=2025-03-01)"));
  EXPECT_TRUE(cache.get_cached_requests().empty());

  backend.go_down();
  for (int pass = 0; pass < 18; ++pass) {
    both_pass();
  }
  const auto stored = cache.get_cached_requests();
  int heartbeats = 0;
  int reports = 0;
  for (const auto& row : stored) {
    heartbeats += row.endpoint == "heartbeat" ? 1 : 0;
    reports += row.endpoint == "usage/report" ? 1 : 0;
  }
  EXPECT_EQ(heartbeats, 6) << "one every third pass";
  // 190 counted seconds by the end: a report is due from 120 s on, one stored per pass.
  EXPECT_EQ(reports, 8);

  // The backend comes back but refuses heartbeats for now: the replay stops at the first one.
  backend.come_back();
  backend.answer("POST", "/api/agent/heartbeat", {503, "{}"});
  backend.clear_requests();
  monitor.run_pass();
  // The pass's own report of the current total goes first, then the replay, which stops at the
  // first stored heartbeat.
  ASSERT_EQ(backend.requests().size(), 2u);
  EXPECT_EQ(backend.requests()[0].path, "/api/agent/usage/report");
  EXPECT_EQ(backend.requests()[1].path, "/api/agent/heartbeat");
  EXPECT_EQ(cache.get_cached_requests().size(), stored.size());

  // Fully back: one pass delivers everything, in the order it was stored.
  backend.answer("POST", "/api/agent/heartbeat", {200, "{}"});
  backend.clear_requests();
  monitor.run_pass();
  EXPECT_TRUE(cache.get_cached_requests().empty());
  std::vector<std::string> delivered;
  for (const auto& request : backend.requests()) {
    delivered.push_back(request.path);
  }
  std::vector<std::string> expected;
  for (const auto& row : stored) {
    expected.push_back("/api/agent/" + row.endpoint);
  }
  EXPECT_EQ(delivered, expected);
  TestAccess<UsageMonitor>::forget_session_kind();
}

}  // namespace
}  // namespace halvenor
