// The whole headless agent against the backend double: its threads start in order, the policy
// is refreshed about every 10 seconds and a heartbeat sent about every 30, and a policy change at
// the backend reaches the lock within the grace period plus one refresh.

#include <gtest/gtest.h>

#include <algorithm>

#include "process/process_support.h"
#include "support/backend_double.h"

namespace halvenor::testing {
namespace {

const std::string kRelaxed =
    R"({"data": {"daily_limit": 120, "dry_run": false, "is_in_allowed_period": true,
                 "is_over_limit": false, "remaining_minutes": 60}})";
const std::string kOverLimit =
    R"({"data": {"daily_limit": 120, "dry_run": false, "is_in_allowed_period": true,
                 "is_over_limit": true, "remaining_minutes": 0}})";

std::vector<double> gaps_in_seconds(const std::vector<RecordedRequest>& requests) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    gaps.push_back(
        std::chrono::duration<double>(requests[i].arrived - requests[i - 1].arrived).count());
  }
  return gaps;
}

TEST(HeadlessAgent, FollowsThePolicyOfTheBackendWithinARefresh) {
  Sandbox sandbox;
  sandbox.install_tool("whoami", "#!/bin/sh\necho 'KIDS-PC\\kid'\n");
  sandbox.install_tool("loginctl",
                       "#!/bin/sh\n"
                       "if [ \"$1\" = lock-session ]; then echo lock >> '" +
                           (sandbox.root() / "locks.txt").string() +
                           "'; fi\n"
                           "if [ \"$1\" = show-session ]; then echo no; fi\n");
  BackendDouble backend;
  backend.answer("POST", "/api/agent/register", {200, R"({"data": {"device_id": "dev-1"}})"});
  backend.answer("GET", "/api/agent/policy", {200, kRelaxed});
  backend.answer("POST", "/api/agent/heartbeat", {200, "{}"});
  backend.answer("POST", "/api/agent/usage/report", {200, "{}"});
  write_file(sandbox.config_dir() / "config.json",
             R"({"backend_url": ")" + backend.url() + R"("})");

  auto agent = sandbox.start();
  ASSERT_TRUE(wait_for_file_content(sandbox.log_path(), "Thread 'overlay' started", kStartTimeout))
      << read_if_present(sandbox.log_path());
  // The parent uses up the day's time.
  backend.answer("GET", "/api/agent/policy", {200, kOverLimit});

  std::vector<std::string> agent_lines;
  for (const auto& record : parse_log(read_if_present(sandbox.log_path()))) {
    if (record.logger == "Agent") {
      agent_lines.push_back(record.message);
    }
  }
  EXPECT_EQ(agent_lines,
            (std::vector<std::string>{"Halvenor Agent starting...", "Thread 'monitor' started",
                                      "Thread 'lock' started", "Thread 'heartbeat' started",
                                      "Thread 'detector' started", "Thread 'extension' started",
                                      "Thread 'overlay' started"}));

  // The refresh 10 s after start sees the change; 30 s of grace later the lock follows.
  ASSERT_TRUE(wait_for_file_content(sandbox.log_path(), "[INFO] Lock: Locking workstation", 60s))
      << read_if_present(sandbox.log_path());
  EXPECT_TRUE(wait_for_file_content(sandbox.root() / "locks.txt", "lock", 10s));
  const auto records = parse_log(read_if_present(sandbox.log_path()));
  const auto grace =
      records_with(records, "INFO", "Lock", "Lock condition started — 30s grace period begins");
  const auto locking = records_with(records, "INFO", "Lock", "Locking workstation");
  ASSERT_EQ(grace.size(), 1u);
  ASSERT_EQ(locking.size(), 1u);
  EXPECT_GE(locking[0].seconds - grace[0].seconds, 30.0);

  // The parent grants more time: the next refresh releases the lock.
  backend.answer("GET", "/api/agent/policy", {200, kRelaxed});
  ASSERT_TRUE(wait_for_file_content(sandbox.log_path(), "[INFO] Lock: Lock released", 20s))
      << read_if_present(sandbox.log_path());
  ASSERT_TRUE(stops_cleanly_on_interrupt(*agent));

  const auto policy = backend.requests_to("/api/agent/policy");
  const auto heartbeats = backend.requests_to("/api/agent/heartbeat");
  ASSERT_GE(policy.size(), 5u);
  ASSERT_GE(heartbeats.size(), 2u);
  // The first policy request is the start-up one; the loop's follow about every 10 s.
  for (double gap : gaps_in_seconds(policy)) {
    EXPECT_GT(gap, 8.0);
    EXPECT_LT(gap, 16.0);
  }
  for (double gap : gaps_in_seconds(heartbeats)) {
    EXPECT_GT(gap, 25.0);
    EXPECT_LT(gap, 40.0);
  }
  EXPECT_EQ(backend.requests_to("/api/agent/register").size(), 1u);
}

}  // namespace
}  // namespace halvenor::testing
