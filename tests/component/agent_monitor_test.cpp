#include <gtest/gtest.h>

#include <thread>

#include "backend/agent_cache.h"
#include "backend/policy_sync.h"
#include "base/number.h"
#include "base/time_text.h"
#include "enforce/agent_monitor.h"
#include "platform/files.h"
#include "support/backend_double.h"
#include "support/bounded_wait.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_access.h"

namespace halvenor {
namespace {

using testing::at;

using namespace std::chrono;
using testing::BackendDouble;
using testing::FakePlatform;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kFiveLeft = "剩余 5 分钟，请保存你的工作。";
const std::string kLastMinute = "剩余不到 1 分钟，即将锁屏！";

class UsageMonitorTest : public ::testing::Test {
 public:
  UsageMonitorTest() {
    TestAccess<UsageMonitor>::forget_session_kind();
    platform.clock.set_utc(at(2025, 3, 1, 10, 0, 0));  // service day 2025-03-01
    platform.processes.answer("whoami", "KIDS-PC\\kid\r\n");
    platform.workstation.set_session_client("");
    platform.workstation.set_ticks(5000, 6000);  // input a second ago
    write_file(dir / "config.json",
               R"({"backend_url": ")" + backend.url() + R"(", "device_id": "dev-1"})");
    config = std::make_unique<AgentConfig>(platform.services, dir.path());
    connect_to_backend(*config, platform.services);
    config->update_state({.dry_run = false});
    cache = std::make_unique<CacheManager>(*config, platform.clock);
    backend.answer("POST", "/api/agent/usage/report", {200, "{}"});
    backend.answer("POST", "/api/agent/heartbeat", {200, "{}"});
  }
  ~UsageMonitorTest() override { TestAccess<UsageMonitor>::forget_session_kind(); }

  UsageMonitor& monitor() {
    if (!monitor_) {
      monitor_ = std::make_unique<UsageMonitor>(*config, *cache, platform.services);
    }
    return *monitor_;
  }
  void save_state(const std::string& date, double seconds) {
    write_file(dir / "monitor_state.json",
               R"({"date": ")" + date + R"(", "total_seconds": )" + std::to_string(seconds) + "}");
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& shown : platform.notifier.shown()) {
      out.push_back(shown.message);
    }
    return out;
  }

  TempDir dir;
  FakePlatform platform;
  LogCapture log;
  BackendDouble backend;
  std::unique_ptr<AgentConfig> config;
  std::unique_ptr<CacheManager> cache;
  std::unique_ptr<UsageMonitor> monitor_;
};

TEST_F(UsageMonitorTest, TodaysSavedCountIsLoadedAndReportedOnTheFirstPass) {
  save_state("2025-03-01", 600.0);
  EXPECT_DOUBLE_EQ(monitor().get_active_minutes(), 10.0);
  EXPECT_EQ(log.count("Loaded state: 600s today"), 1);
  monitor().run_pass();
  const auto reports = backend.requests_to("/api/agent/usage/report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(Json::parse(reports[0].body)["total_minutes"], 610.0 / 60.0);
}

// The file is the child's to edit: a count beyond any integer type is still taken and logged as
// its whole number (the fraction cut off), never converted with overflow.
TEST_F(UsageMonitorTest, TodaysCountOfAnySizeIsLoggedAsItsWholeNumber) {
  struct Case {
    const char* total;
    double seconds;
    std::string logged;
  };
  for (const Case& c : std::vector<Case>{
           {"599.9", 599.9, "599"},
           {"0", 0.0, "0"},
           {"-0.0", 0.0, "0"},
           {"1e+16", 1e16, "10000000000000000"},
           {"1e+19", 1e19, "10000000000000000000"},
           // 2^70: beyond 64 bits, read as a real number.
           {"1180591620717411303424", 1180591620717411303424.0, "1180591620717411303424"},
       }) {
    log.clear();
    monitor_.reset();
    write_file(dir / "monitor_state.json",
               std::string(R"({"date": "2025-03-01", "total_seconds": )") + c.total + "}");
    EXPECT_EQ(monitor().get_active_minutes(), c.seconds / 60.0) << c.total;
    EXPECT_EQ(log.count("Loaded state: " + c.logged + "s today"), 1) << c.total;
  }
}

TEST_F(UsageMonitorTest, CountOfAnotherDayOrABrokenFileStartsFromZero) {
  const std::string today_600 = R"({"date": "2025-03-01", "total_seconds": 600.0})";
  struct Case {
    std::string content;
    bool warned;
    std::string reason;  // the warning's reason, where the monitor gives it
  };
  for (const Case& c : std::vector<Case>{
           {R"({"date": "2025-02-28", "total_seconds": 600.0})", false, ""},
           {R"({"total_seconds": 600.0})", false, ""},
           {R"({"date": "2025-03-01", "total_seconds": "lots"})", true,
            "total_seconds is not a number"},
           {"{\"date\": ", true, ""},
           {"[1, 2]", true, "the file does not hold a JSON object"},
           // A count below zero would give the child time back: damaged, like any bad value.
           {R"({"date": "2025-03-01", "total_seconds": -1})", true, "total_seconds is negative"},
           {R"({"date": "2025-03-01", "total_seconds": -0.5})", true, "total_seconds is negative"},
           {R"({"date": "2025-03-01", "total_seconds": -1200.75})", true,
            "total_seconds is negative"},
           {R"({"date": "2025-03-01", "total_seconds": -1e+22})", true,
            "total_seconds is negative"},
           // Beyond a double's range: the JSON reader refuses it, so no count is ever infinite.
           {R"({"date": "2025-03-01", "total_seconds": 1e999})", true, ""},
           {R"({"date": "2025-03-01", "total_seconds": -1e999})", true, ""},
           // Valid JSON, but more than any state file holds: the read refuses it unparsed.
           {std::string(platform::kMaxOwnFileBytes, ' ') + today_600, true,
            "cannot read " + (dir / "monitor_state.json").string() + ": larger than 1 MiB"},
       }) {
    const std::string shown = c.content.substr(0, 80);
    log.clear();
    monitor_.reset();
    write_file(dir / "monitor_state.json", c.content);
    EXPECT_EQ(monitor().get_active_minutes(), 0.0) << shown;
    EXPECT_EQ(log.contains("[WARNING] Monitor: Failed to load state: "), c.warned) << shown;
    if (!c.reason.empty()) {
      EXPECT_EQ(log.count("Failed to load state: " + c.reason), 1) << shown;
    }
    EXPECT_FALSE(log.contains("Loaded state")) << shown;
  }
}

TEST_F(UsageMonitorTest, StateFileIsOneLineWithTheServiceDayAndSecondsWithAFraction) {
  platform.clock.set_utc(at(2025, 3, 1, 23, 30, 0));  // already 2025-03-02 in UTC+8
  monitor().run_pass();
  EXPECT_EQ(read_file(dir / "monitor_state.json"),
            R"({"date": "2025-03-02", "total_seconds": 10.0})");
}

TEST_F(UsageMonitorTest, SavedCountIsTheCountedSecondsExactlyAndSurvivesARestart) {
  // Counts whose minutes times 60 are not the seconds again in floating point.
  for (const double seconds : {250.0, 490.0, 1000.0, 70.0}) {
    SCOPED_TRACE(seconds);
    log.clear();
    monitor_.reset();
    std::filesystem::remove(dir / "monitor_state.json");
    testing::access(monitor())._add_active_seconds(seconds);
    testing::access(monitor())._save_state();
    EXPECT_EQ(read_file(dir / "monitor_state.json"),
              R"({"date": "2025-03-01", "total_seconds": )" + format_real(seconds) + "}");
    monitor_.reset();
    monitor();  // a restart loads the saved count
    EXPECT_EQ(log.count("Loaded state: " + std::to_string(static_cast<int>(seconds)) + "s today"),
              1);
  }
}

// ---------------------------------------------------------------------------------------------
// The change of service day (midnight in UTC+8) while the agent runs

const std::string kDayChanged =
    "Service day changed to 2025-03-02: usage count and pause budget reset";

TEST_F(UsageMonitorTest, AtTheChangeOfServiceDayTheCountAndThePauseBudgetStartAgain) {
  platform.clock.set_utc(at(2025, 3, 1, 15, 59, 55));  // 23:59:55 on 2025-03-01 in UTC+8
  save_state("2025-03-01", 3600.0);
  config->paused = true;
  config->pauses_today = 2;
  monitor().last_report_seconds = 3600.0;  // the hour was reported

  // A pass on the same day changes nothing: the pause holds the count.
  monitor().run_pass();
  EXPECT_TRUE(config->paused);
  EXPECT_EQ(config->pauses_today, 2);
  EXPECT_DOUBLE_EQ(monitor().get_active_minutes(), 60.0);
  EXPECT_EQ(monitor().last_report_seconds, 3600.0);
  EXPECT_FALSE(log.contains("Service day changed"));

  platform.clock.advance(10);  // 00:00:05 on 2025-03-02
  monitor().run_pass();
  EXPECT_FALSE(config->paused);
  EXPECT_EQ(config->pauses_today, 0);
  EXPECT_DOUBLE_EQ(monitor().get_active_minutes() * 60.0, 10.0) << "the new day's first pass";
  EXPECT_EQ(log.count(kDayChanged), 1);
  EXPECT_EQ(read_file(dir / "monitor_state.json"),
            R"({"date": "2025-03-02", "total_seconds": 10.0})");

  // The new day goes on: no second reset, and the first report carries the new day's use.
  for (int pass = 2; pass <= 12; ++pass) {
    platform.clock.advance(10);
    monitor().run_pass();
  }
  EXPECT_EQ(log.count(kDayChanged), 1);
  EXPECT_EQ(read_file(dir / "monitor_state.json"),
            R"({"date": "2025-03-02", "total_seconds": 120.0})");
  const auto reports = backend.requests_to("/api/agent/usage/report");
  ASSERT_EQ(reports.size(), 1u);
  const Json report = Json::parse(reports[0].body);
  EXPECT_EQ(report["date"], "2025-03-02");
  EXPECT_EQ(report["total_minutes"], 2.0);
}

// The policy's longest pause: the count resumes by itself once a pause has lasted it, measured
// on the monotonic clock from the first pass that saw the pause.
TEST_F(UsageMonitorTest, APauseEndsByItselfAfterThePolicysLongestPause) {
  const std::string resumed = "Timer resumed: pause limit of 30 minutes reached";
  config->max_pause_minutes = 30;
  config->paused = true;
  config->pauses_today = 1;
  monitor().run_pass();  // sees the pause
  for (int pass = 1; pass < 180; ++pass) {
    platform.clock.advance(10);
    monitor().run_pass();
  }
  EXPECT_TRUE(config->paused) << "after 29 minutes 50 seconds";
  EXPECT_DOUBLE_EQ(monitor().get_active_minutes(), 0.0);
  EXPECT_FALSE(log.contains(resumed));

  platform.clock.advance(10);
  monitor().run_pass();
  EXPECT_FALSE(config->paused);
  EXPECT_EQ(config->pauses_today, 1) << "the pause still counts against the day's budget";
  EXPECT_EQ(log.count(resumed), 1);
  EXPECT_DOUBLE_EQ(monitor().get_active_minutes() * 60.0, 10.0) << "that pass counts again";

  // A new pause is measured afresh, and a wall clock set forward does not end it.
  config->paused = true;
  monitor().run_pass();
  platform.clock.set_utc(platform.clock.utc_now() + hours(3));
  platform.clock.advance(29 * 60);
  monitor().run_pass();
  EXPECT_TRUE(config->paused);
  platform.clock.advance(60);
  monitor().run_pass();
  EXPECT_FALSE(config->paused);
  EXPECT_EQ(log.count(resumed), 2);
}

TEST_F(UsageMonitorTest, WithoutALongestPauseAPauseLastsUntilTheChildEndsIt) {
  config->max_pause_minutes = 0;
  config->paused = true;
  monitor().run_pass();
  platform.clock.advance(5 * 3600);  // still the same service day
  monitor().run_pass();
  EXPECT_TRUE(config->paused);
  EXPECT_FALSE(log.contains("Timer resumed"));
}

TEST_F(UsageMonitorTest, TheChangeOfServiceDayIsTakenWhateverEndsThePassEarly) {
  struct Case {
    std::string name;
    std::function<void(UsageMonitorTest&)> setup;
    double counted;  // by the first pass of the new day
  };
  const std::vector<Case> cases = {
      // The pause of yesterday ends, so the pass goes on to count.
      {"paused over midnight", [](UsageMonitorTest&) {}, 10.0},
      {"another user", [](UsageMonitorTest& t) { t.config->target_username.set("sister"); }, 0.0},
      {"idle", [](UsageMonitorTest& t) { t.platform.workstation.set_ticks(0, 200'000); }, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    monitor_.reset();
    config->target_username.set("");
    platform.workstation.set_ticks(5000, 6000);
    platform.clock.set_utc(at(2025, 3, 1, 15, 59, 55));
    save_state("2025-03-01", 3600.0);
    config->paused = true;
    config->pauses_today = 2;
    monitor();
    c.setup(*this);
    platform.clock.set_utc(at(2025, 3, 1, 16, 0, 5));  // 00:00:05 on 2025-03-02
    monitor().run_pass();
    EXPECT_FALSE(config->paused);
    EXPECT_EQ(config->pauses_today, 0);
    EXPECT_DOUBLE_EQ(monitor().get_active_minutes() * 60.0, c.counted);
    EXPECT_EQ(log.count(kDayChanged), 1);
  }
}

TEST_F(UsageMonitorTest, YesterdaysRemindersDoNotSilenceTodays) {
  // Counting is frozen (over the limit) and the limit sets the remaining minutes directly: five
  // are left just before midnight, and five again on the new day (a new day's policy).
  config->update_state({.is_over_limit = true});
  config->daily_limit.set(Number::real(5.5));
  platform.clock.set_utc(at(2025, 3, 1, 15, 59, 45));
  monitor().run_pass();
  platform.clock.set_utc(at(2025, 3, 1, 16, 0, 5));
  monitor().run_pass();
  monitor().run_pass();
  EXPECT_EQ(messages(), (std::vector<std::string>{kFiveLeft, kFiveLeft}));
}

TEST_F(UsageMonitorTest, CountsTenSecondsOnlyWhenEverythingAllowsIt) {
  struct Case {
    std::string name;
    std::function<void(UsageMonitorTest&)> setup;
    double added;
    bool saves;
  };
  const std::vector<Case> cases = {
      {"present and active", [](UsageMonitorTest&) {}, 10.0, true},
      {"another user", [](UsageMonitorTest& t) { t.config->target_username.set("sister"); }, 0.0,
       false},
      {"paused", [](UsageMonitorTest& t) { t.config->paused = true; }, 0.0, false},
      {"idle", [](UsageMonitorTest& t) { t.platform.workstation.set_ticks(0, 200'000); }, 0.0,
       true},
      {"outside the period",
       [](UsageMonitorTest& t) { t.config->update_state({.is_in_allowed_period = false}); }, 0.0,
       true},
      {"over the limit",
       [](UsageMonitorTest& t) { t.config->update_state({.is_over_limit = true}); }, 0.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config->target_username.set("");
    config->paused = false;
    config->update_state({.is_over_limit = false, .is_in_allowed_period = true});
    platform.workstation.set_ticks(5000, 6000);
    std::filesystem::remove(dir / "monitor_state.json");
    c.setup(*this);
    const double before = monitor().get_active_minutes() * 60.0;
    monitor().run_pass();
    EXPECT_DOUBLE_EQ(monitor().get_active_minutes() * 60.0 - before, c.added);
    EXPECT_EQ(std::filesystem::exists(dir / "monitor_state.json"), c.saves);
  }
  EXPECT_TRUE(
      log.contains("[DEBUG] Monitor: Monitor: skip - user mismatch (current='kid', "
                   "target='sister')"));
}

TEST_F(UsageMonitorTest, RemindersAtTheLeadAndAtTheLastMinute) {
  // Counting is frozen (over the limit) and the limit sets the remaining minutes R directly.
  config->update_state({.is_over_limit = true});
  const auto pass_with_remaining = [&](double minutes) {
    config->daily_limit.set(Number::real(minutes + 0.5));
    monitor().run_pass();
  };
  for (double r : {7.0, 6.0, 5.0, 5.0, 4.0, 2.0, 1.0, 1.0, 0.0}) {
    pass_with_remaining(r);
  }
  EXPECT_EQ(messages(), (std::vector<std::string>{kFiveLeft, kLastMinute}));
  const auto shown = platform.notifier.shown();
  EXPECT_EQ(shown[0].title, "Halvenor");
  EXPECT_EQ(shown[0].display_seconds, 5);
  EXPECT_EQ(log.count("Notification sent: remaining 5 min"), 1);
  EXPECT_EQ(log.count("Notification sent: remaining 1 min"), 1);

  // More time (an extension): once R is above the lead both reminders can come again.
  pass_with_remaining(12.0);
  pass_with_remaining(5.0);
  pass_with_remaining(1.0);
  EXPECT_EQ(messages(), (std::vector<std::string>{kFiveLeft, kLastMinute, kFiveLeft, kLastMinute}));
}

TEST_F(UsageMonitorTest, JumpOverTheLeadSkipsItButNotTheLastMinute) {
  config->update_state({.is_over_limit = true});
  for (double r : {7.0, 3.0, 1.0}) {
    config->daily_limit.set(Number::real(r + 0.5));
    monitor().run_pass();
  }
  EXPECT_EQ(messages(), std::vector<std::string>{kLastMinute});
}

TEST_F(UsageMonitorTest, LeadOfOneGivesOneNotificationAndExtensionsCount) {
  config->remind_before_minutes = 1;
  config->update_state({.is_over_limit = true});
  config->daily_limit.set(Number::integer(0));
  config->temp_extension_minutes.set(Number::real(1.5));  // R = 1 only through the extension
  monitor().run_pass();
  monitor().run_pass();
  EXPECT_EQ(messages(), std::vector<std::string>{kLastMinute});
  config->temp_extension_minutes.set(Number::integer(-5));  // not positive: adds nothing
  config->daily_limit.set(Number::real(1.5));
  config->remind_before_minutes = 5;
  monitor().run_pass();
  EXPECT_EQ(messages().size(), 1u) << "R is 1 and already announced";
}

TEST_F(UsageMonitorTest, FailedNotificationIsWarnedAndNotRetried) {
  platform.notifier.fail_with("no notification daemon");
  config->update_state({.is_over_limit = true});
  config->daily_limit.set(Number::real(5.5));
  monitor().run_pass();
  monitor().run_pass();
  EXPECT_EQ(log.count("Notification failed: no notification daemon"), 1);
}

TEST_F(UsageMonitorTest, ReportsEveryTwoMinutesOfCountedUseAndCachesFailures) {
  for (int pass = 1; pass <= 11; ++pass) {
    monitor().run_pass();
  }
  EXPECT_TRUE(backend.requests_to("/api/agent/usage/report").empty());
  monitor().run_pass();  // 120 counted seconds
  ASSERT_EQ(backend.requests_to("/api/agent/usage/report").size(), 1u);
  EXPECT_EQ(log.count("Reported usage: 2.0 min"), 1);

  // Idle passes count nothing, so no report falls due.
  platform.workstation.set_ticks(0, 500'000);
  for (int pass = 0; pass < 20; ++pass) {
    monitor().run_pass();
  }
  EXPECT_EQ(backend.requests_to("/api/agent/usage/report").size(), 1u);

  // Backend refusing reports: one cached report per pass once due.
  platform.workstation.set_ticks(5000, 6000);
  backend.answer("POST", "/api/agent/usage/report", {503, "{}"});
  for (int pass = 0; pass < 14; ++pass) {
    monitor().run_pass();
  }
  const auto rows = cache->get_cached_requests();
  ASSERT_EQ(rows.size(), 3u);  // due at 240 s: passes 12, 13 and 14
  EXPECT_EQ(rows[0].endpoint, "usage/report");
  EXPECT_EQ(rows[0].payload["date"], "2025-03-01");
  EXPECT_DOUBLE_EQ(rows[0].payload["total_minutes"].get<double>(), 4.0);
  EXPECT_EQ(log.count("Cached usage report for later retry"), 3);
}

TEST_F(UsageMonitorTest, ReplayDropsStaleRowsResendsHeartbeatsAndStopsAtTheFirstFailure) {
  cache->cache_request("usage/report",
                       Json::parse(R"({"date": "2025-02-28", "total_minutes": 50.0})"));
  platform.clock.advance(1);
  cache->cache_request("heartbeat", Json::parse(R"({"timestamp": "2025-03-01T09:00:00+00:00"})"));
  platform.clock.advance(1);
  cache->cache_request("mystery", Json::parse(R"({"x": 1})"));
  platform.clock.advance(1);
  cache->cache_request("usage/report",
                       Json::parse(R"({"date": "2025-03-01", "total_minutes": 7.5})"));
  platform.clock.advance(1);
  cache->cache_request("heartbeat", Json::parse(R"({"timestamp": "2025-03-01T09:30:00+00:00"})"));
  // The day's report is refused: the replay stops there.
  backend.answer("POST", "/api/agent/usage/report", {500, "{}"});
  testing::access(monitor())._retry_cached();

  EXPECT_TRUE(log.contains("Retrying 5 cached requests"));
  EXPECT_TRUE(log.contains("Dropping stale usage cache (date=2025-02-28, today=2025-03-01)"));
  const auto heartbeats = backend.requests_to("/api/agent/heartbeat");
  ASSERT_EQ(heartbeats.size(), 1u);
  EXPECT_NE(Json::parse(heartbeats[0].body)["client_time"], "2025-03-01T09:00:00+00:00")
      << "a fresh heartbeat, not the stored time";
  auto rows = cache->get_cached_requests();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].endpoint, "usage/report");
  EXPECT_EQ(rows[1].endpoint, "heartbeat");
  EXPECT_EQ(Json::parse(backend.requests_to("/api/agent/usage/report")[0].body)["total_minutes"],
            7.5);

  backend.answer("POST", "/api/agent/usage/report", {200, "{}"});
  testing::access(monitor())._retry_cached();
  EXPECT_TRUE(cache->get_cached_requests().empty());
}

TEST_F(UsageMonitorTest, LoopLogsAFailingPassAndGoesOn) {
  // A cache that cannot be read makes the replay step fail.
  std::filesystem::remove(dir / "cache.db");
  std::filesystem::create_directory(dir / "cache.db");
  UsageMonitor& under_test = monitor();
  std::thread loop([&] { under_test.run(); });
  const bool waited = testing::wait_until([&] { return platform.clock.sleep_count() >= 3; });
  under_test.stop();
  testing::join_within(loop, "the monitor's loop");
  EXPECT_TRUE(waited) << "the loop did not wait three times";
  EXPECT_TRUE(log.contains("[INFO] Monitor: Usage monitor started"));
  EXPECT_TRUE(log.contains("[ERROR] Monitor: Monitor error: "));
  for (double sleep : platform.clock.sleeps()) {
    EXPECT_EQ(sleep, 10.0);
  }
}

TEST_F(UsageMonitorTest, ActiveMinutesCanBeReadWhileThePassesRun) {
  UsageMonitor& under_test = monitor();
  std::atomic<bool> done{false};
  double last_seen = 0;
  std::thread reader([&] {
    while (!done) {
      const double now = under_test.get_active_minutes();
      EXPECT_GE(now, last_seen);
      last_seen = now;
    }
  });
  testing::finishes_within("thirty passes beside the reader", [&] {
    for (int pass = 0; pass < 30; ++pass) {
      under_test.run_pass();
    }
  });
  done = true;
  testing::join_within(reader, "the reader");
  EXPECT_DOUBLE_EQ(monitor().get_active_minutes(), 5.0);
}

}  // namespace
}  // namespace halvenor
