/*
 * Checks how HeartbeatReporter spaces heartbeats and policy refreshes, and what it keeps when the
 * backend fails. A pass first deals with the heartbeat, if one is due, and then refreshes the
 * policy, so a failure in the first step prevents the second. Heartbeats the backend does not
 * accept go into the cache with the time of the attempt. Tests step passes by hand on a fake
 * clock, and the last one runs the real loop.
 */
#include "backend/agent_heartbeat.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "backend/agent_cache.h"
#include "base/text.h"
#include "base/time_text.h"
#include "support/backend_double.h"
#include "support/bounded_wait.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/registered_device.h"
#include "support/temp_dir.h"

namespace halvenor {
namespace {

using testing::BackendDouble;
using testing::FakeClock;
using testing::FakePlatform;
using testing::HookedClock;
using testing::LogCapture;
using testing::TempDir;
using testing::write_file;

const std::string kHeartbeat = "/api/agent/heartbeat";
const std::string kPolicy = "/api/agent/policy";

class HeartbeatReporterTest : public testing::RegisteredDeviceTest {
 protected:
  HeartbeatReporterTest() {
    log.clear();  // only what the component itself logs
    backend.answer("POST", kHeartbeat, {200, "{}"});
    backend.answer("GET", kPolicy, {200, R"({"code": 0, "data": {"daily_limit": 90}})"});
  }

  // One pass, then the loop's wait.
  void pass(int count = 1) {
    // The reporter counts its interval down inside run_pass(); advancing the clock is what moves
    // the timestamps of heartbeats from pass to pass.
    for (int i = 0; i < count; ++i) {
      reporter.run_pass();
      platform.clock.advance(HeartbeatReporter::PASS_SECONDS);
    }
  }
  std::size_t heartbeats() const { return backend.requests_to(kHeartbeat).size(); }
  std::size_t policy_fetches() const { return backend.requests_to(kPolicy).size(); }

  HeartbeatReporter reporter{config, cache, clock};
};

TEST_F(HeartbeatReporterTest, HeartbeatEveryThirdPassPolicyEveryPass) {
  std::vector<std::size_t> heartbeat_counts;
  std::vector<std::size_t> policy_counts;
  for (int i = 0; i < 9; ++i) {
    pass();
    heartbeat_counts.push_back(heartbeats());
    policy_counts.push_back(policy_fetches());
  }
  // A heartbeat is due at once and then every 30 s, which at 10 s a pass means passes 1, 4 and 7.
  EXPECT_EQ(heartbeat_counts, (std::vector<std::size_t>{1, 1, 1, 2, 2, 2, 3, 3, 3}));
  EXPECT_EQ(policy_counts, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(log.count("Heartbeat sent"), 3);
  EXPECT_EQ(log.count("Heartbeat cached for retry"), 0);
  EXPECT_TRUE(cache.get_cached_requests().empty());
  EXPECT_EQ(config.daily_limit.get(), Number::integer(90));
}

TEST_F(HeartbeatReporterTest, HeartbeatsThatCannotBeSentAreCachedWithTheirTime) {
  struct Case {
    std::string name;
    bool down;
    int status;
    std::string refresh_line;
  };
  // The order matters: the first case needs a cache without a saved policy. The second case
  // fetches one, after which an unreachable backend would log the cached policy instead. In that
  // second case only the heartbeat is refused, so the refresh still succeeds.
  const std::vector<Case> cases = {
      {"backend down", true, 200, "Cache expired and server unreachable"},
      {"heartbeat rejected", false, 503, "Policy loaded: daily_limit=90, target=kid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache outlives the case, and leftover rows would break the count of two below.
    for (const auto& row : cache.get_cached_requests()) {
      cache.remove_cached(row.id);
    }
    log.clear();
    backend.answer("POST", kHeartbeat, {c.status, "{}"});
    if (c.down) {
      backend.go_down();
    }
    const auto first = platform.clock.utc_now();
    HeartbeatReporter fresh(config, cache, platform.clock);
    // Four passes cover two due heartbeats, on the first and the fourth.
    for (int i = 0; i < 4; ++i) {
      fresh.run_pass();
      platform.clock.advance(HeartbeatReporter::PASS_SECONDS);
    }
    if (c.down) {
      backend.come_back();
    }

    const auto rows = cache.get_cached_requests();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].endpoint, "heartbeat");
    EXPECT_EQ(rows[1].endpoint, "heartbeat");
    // The cached payload holds the attempt's time under "timestamp", whereas a heartbeat that is
    // sent carries it as "client_time".
    EXPECT_EQ(rows[0].payload.dump(), R"({"timestamp":"2025-03-01T10:04:05+00:00"})")
        << "first attempt at " << format_utc_instant(first);
    // Three waits of 10 s lie between the first and the fourth pass.
    EXPECT_EQ(rows[1].payload["timestamp"], format_utc_instant(first + std::chrono::seconds(30)));
    EXPECT_EQ(log.count("Heartbeat cached for retry"), 2);
    EXPECT_EQ(log.count("Heartbeat sent"), 0);
    EXPECT_EQ(log.count(c.refresh_line), 4) << "every pass still refreshes the policy";
    EXPECT_FALSE(log.contains("Heartbeat error"));
    // Puts the wall clock back so that the literal timestamp above also holds for the next case.
    platform.clock.set_utc(first);
  }
}

TEST_F(HeartbeatReporterTest, UnreachableBackendFallsBackToTheSavedPolicyEveryPass) {
  pass();  // saves the policy
  ASSERT_EQ(policy_fetches(), 1u);
  backend.go_down();
  log.clear();
  // These are passes 2 and 3, which fall between heartbeats, so only the refresh meets the dead
  // backend.
  pass(2);
  backend.come_back();
  EXPECT_EQ(log.count("Using cached policy (server unreachable)"), 2);
  EXPECT_EQ(log.count("Heartbeat cached for retry"), 0) << "the next heartbeat is not due yet";
  pass();
  EXPECT_EQ(log.count("Heartbeat sent"), 1);
  EXPECT_EQ(heartbeats(), 2u);
}

TEST_F(HeartbeatReporterTest, FailureInTheHeartbeatStepSkipsTheRefreshAndRetriesNextPass) {
  // The rejection is needed to reach the cache at all: an accepted heartbeat would not be stored.
  backend.answer("POST", kHeartbeat, {500, "{}"});
  // The cache file can no longer be opened, so the unsent heartbeat cannot be kept.
  std::filesystem::remove(cache.db_path());
  // A directory under the file's name makes opening the database fail.
  std::filesystem::create_directory(cache.db_path());

  pass();
  EXPECT_EQ(heartbeats(), 1u);
  EXPECT_EQ(policy_fetches(), 0u) << "the failed pass made no refresh";
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 matches only at the start of the line.
  EXPECT_EQ(lines.back().rfind("[ERROR] Heartbeat: Heartbeat error: ", 0), 0u) << lines.back();
  EXPECT_TRUE(log.contains(path_to_utf8(cache.db_path())));
  // The countdown is not restarted by a failed step, which is why the next pass tries again.
  EXPECT_LE(reporter.countdown(), 0);

  pass();
  EXPECT_EQ(heartbeats(), 2u) << "tried again on the very next pass";
  EXPECT_EQ(policy_fetches(), 0u);

  // The directory is empty, so remove() can delete it and free the name for the file.
  std::filesystem::remove(cache.db_path());
  CacheManager restored(config, platform.clock);  // creates the file again
  log.clear();
  pass();
  EXPECT_EQ(heartbeats(), 3u);
  EXPECT_EQ(policy_fetches(), 1u);
  // The backend still answers 500, so this heartbeat is cached. Caching restarts the interval just
  // as sending does, hence no new attempt in the two passes that follow.
  EXPECT_EQ(log.count("Heartbeat cached for retry"), 1);
  EXPECT_EQ(cache.get_cached_requests().size(), 1u);
  pass(2);
  EXPECT_EQ(heartbeats(), 3u) << "the next one is due a whole interval later";
  EXPECT_EQ(policy_fetches(), 3u);
}

TEST_F(HeartbeatReporterTest, LoopWaitsOnePassThenPassesEveryTenSecondsHeartbeatFirst) {
  // A pass made before the loop starts leaves the next heartbeat 20 s away; the loop does not
  // inherit that wait.
  reporter.run_pass();
  ASSERT_EQ(reporter.countdown(), 20);
  log.clear();
  backend.clear_requests();

  // The loop waits before it passes, so stopping at the fifth sleep gives four passes.
  clock.on_sleep([&](int sleeps) {
    if (sleeps == 5) {
      reporter.stop();
    }
  });
  testing::finishes_within("the reporter's loop", [&] { reporter.run(); });
  EXPECT_EQ(platform.clock.sleeps(), (std::vector<double>{10, 10, 10, 10, 10}));
  EXPECT_EQ(log.lines().front(), "[INFO] Heartbeat: Heartbeat reporter started");
  EXPECT_EQ(policy_fetches(), 4u);
  const auto heartbeat_requests = backend.requests_to(kHeartbeat);
  ASSERT_EQ(heartbeat_requests.size(), 2u);  // on the loop's first and fourth pass
  // The clock starts at 10:04:05 and the first wait takes 10 s. With the old countdown of 20 kept,
  // this heartbeat would have come only on the loop's third pass.
  EXPECT_EQ(Json::parse(heartbeat_requests[0].body)["client_time"], "2025-03-01T10:04:15+00:00");
  EXPECT_EQ(Json::parse(heartbeat_requests[1].body)["client_time"], "2025-03-01T10:04:45+00:00");
}

}  // namespace
}  // namespace halvenor
