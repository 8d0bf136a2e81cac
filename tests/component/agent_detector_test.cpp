/*
 * Checks TimeTamperDetector, which compares how far the monotonic and the wall clock have moved
 * since the last check and takes a gap of more than 300 seconds, in either direction, as
 * tampering. A detection logs the figures, sets tamper_detected in the shared config and sends a
 * report to the backend; LockGuardian then locks because of that flag. Most tests move the two
 * fake clocks apart by hand and call check() directly. The last two run the whole loop, one
 * steered from inside its sleeps and one stopped from another thread.
 */
#include "enforce/agent_detector.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "backend/agent_cache.h"
#include "base/time_text.h"
#include "enforce/agent_lock.h"
#include "support/backend_double.h"
#include "support/bounded_wait.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/registered_device.h"
#include "support/temp_dir.h"

namespace halvenor {
namespace {

using namespace std::chrono;
using testing::BackendDouble;
using testing::FakeClock;
using testing::FakePlatform;
using testing::HookedClock;
using testing::LogCapture;
using testing::TempDir;
using testing::write_file;

const std::string kReport = "/api/agent/abnormal/report";
const std::string kLockLine = "Time tamper detected - system will lock";

// The test double for the backend, the config and the clocks come from the base fixture. The
// detector reads time through clock, which can be made to fail, while the tests set and read the
// time underneath it through platform.clock.
class TimeTamperDetectorTest : public testing::RegisteredDeviceTest {
 protected:
  TimeTamperDetectorTest() {
    log.clear();  // only what the component itself logs
    backend.answer("POST", kReport, {200, "{}"});
  }

  // Moves the monotonic and the wall clock forward (or the wall clock back) independently.
  void elapse(double monotonic_seconds, double wall_seconds) {
    // Both clocks are set to absolute values, so they can drift apart by any amount: elapse(300,
    // -600) leaves the wall clock 900 seconds behind the monotonic one.
    const auto wall = platform.clock.utc_now();
    platform.clock.set_monotonic(platform.clock.monotonic() + monotonic_seconds);
    // Converted from fractional seconds to the clock's own unit, so that steps such as 600.5 keep
    // their half second.
    platform.clock.set_utc(wall +
                           duration_cast<system_clock::duration>(duration<double>(wall_seconds)));
  }
  // The detail of the last report the backend received, as the object it encodes.
  Json last_detail() const {
    const auto reports = backend.requests_to(kReport);
    // Records the failure and returns null, because back() on an empty list would be undefined
    // behaviour.
    if (reports.empty()) {
      ADD_FAILURE() << "no report arrived";
      return Json();
    }
    // The detail is JSON text inside a JSON string, so it takes two parses: one for the request
    // body and one for the string it contains.
    return Json::parse(Json::parse(reports.back().body)["detail"].get<std::string>());
  }

  // Takes its first baseline from the clocks when it is built, so the first elapse() of a test
  // counts from the start of that test.
  TimeTamperDetector detector{config, cache, clock};
};

TEST_F(TimeTamperDetectorTest, WallClockMovedAnHourAheadIsReportedAndFlagged) {
  elapse(300, 300 + 3600);
  EXPECT_TRUE(detector.check());

  const auto reports = backend.requests_to(kReport);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].header("X-Hardware-ID"), testing::FAKE_HARDWARE_ID);
  // Compared as text, which also pins the key order and the spacing. The wall clock moved 3900
  // seconds, or 1 hour and 5 minutes, from 10:04:05 to 11:09:05.
  EXPECT_EQ(reports[0].body,
            R"({"event_type": "time_tamper", "detail": "{\"expected_time_diff\": 300, )"
            R"(\"actual_time_diff\": 3900, \"delta_seconds\": 3600, )"
            R"(\"last_datetime\": \"2025-03-01T10:04:05+00:00\", )"
            R"(\"current_datetime\": \"2025-03-01T11:09:05+00:00\"}"})");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[WARNING] Detector: Time tamper detected! Expected diff: 300s, Actual diff: "
                "3900s, Delta: 3600s",
                "[WARNING] Detector: " + kLockLine,
            }));
  EXPECT_TRUE(config.get_state().tamper_detected);
  EXPECT_TRUE(config.tamper_detected);
}

TEST_F(TimeTamperDetectorTest, DecisionAndReportedFiguresByDrift) {
  struct Case {
    double expected;  // seconds on the monotonic clock since the previous check
    double actual;    // seconds on the wall clock since the previous check
    bool detected;
    // The figures as logged and reported. They are not looked at in rows without a detection,
    // which simply hold zeros.
    std::int64_t expected_whole, actual_whole, delta_whole;
  };
  // The gap is tested before rounding: 600.5 against 300 is 300.5 and detected, although it is
  // reported as 300. Halves go to the even number, and the delta is rounded from the exact gap:
  // 300.5 and 3901.5 become 300 and 3902, yet the delta is 3601, not 3602.
  const std::vector<Case> cases = {
      {300, 300 + 3600, true, 300, 3900, 3600},
      {300, -300, true, 300, -300, 600},  // set back ten minutes
      {300, 540, false, 0, 0, 0},         // four minutes ahead
      {300, 0, false, 0, 0, 0},           // wall clock stood still: exactly 300 s off
      {300, 600, false, 0, 0, 0},         // exactly 300 s ahead
      {300, 601, true, 300, 601, 301},
      {300, -1, true, 300, -1, 301},
      {300, 600.5, true, 300, 600, 300},  // just over the limit; the figures round to even
      {300.5, 3901.5, true, 300, 3902, 3601},
      {301.5, -300.5, true, 302, -300, 602},
      {0.5, 302.5, true, 0, 302, 302},
      {7200, 7200, false, 0, 0, 0},  // a long pause is no drift
      // A night of sleep: the monotonic clock counts it as the wall clock does.
      {8 * 3600, 8 * 3600 + 2, false, 0, 0, 0},
  };
  // One detector serves all rows, so each row starts from the baseline the previous check left,
  // and the log and the requests have to be cleared each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "E=" << c.expected << " A=" << c.actual);
    log.clear();
    backend.clear_requests();
    const auto before = platform.clock.utc_now();
    elapse(c.expected, c.actual);
    const auto now = platform.clock.utc_now();

    EXPECT_EQ(detector.check(), c.detected);
    if (!c.detected) {
      EXPECT_TRUE(log.lines().empty());
      EXPECT_TRUE(backend.requests_to(kReport).empty());
    } else {
      EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                 "[WARNING] Detector: Time tamper detected! Expected diff: " +
                                     std::to_string(c.expected_whole) +
                                     "s, Actual diff: " + std::to_string(c.actual_whole) +
                                     "s, Delta: " + std::to_string(c.delta_whole) + "s",
                                 "[WARNING] Detector: " + kLockLine,
                             }));
      Json expected = Json::object();
      expected["expected_time_diff"] = c.expected_whole;
      expected["actual_time_diff"] = c.actual_whole;
      expected["delta_seconds"] = c.delta_whole;
      expected["last_datetime"] = format_utc_instant(before);
      expected["current_datetime"] = format_utc_instant(now);
      const Json detail = last_detail();
      EXPECT_EQ(detail, expected);
      // In JSON comparison 3900 and 3900.0 are equal, so the check above would accept a real
      // number. The type is therefore tested on its own.
      EXPECT_TRUE(detail["actual_time_diff"].is_number_integer());
    }
    // Detected or not, the next check measures from here.
    EXPECT_EQ(detector.last_monotonic(), platform.clock.monotonic());
    EXPECT_EQ(detector.last_datetime(), now);
  }
}

// Each check replaces the baseline, so only the drift within one interval counts. After five
// rounds the wall clock is 1200 seconds ahead and still nothing has been reported.
TEST_F(TimeTamperDetectorTest, SmallChangesNeverAddUp) {
  // Four minutes ahead on every check: each is within the limit, together they are far beyond.
  for (int i = 0; i < 5; ++i) {
    elapse(300, 300 + 240);
    EXPECT_FALSE(detector.check()) << "check " << i;
  }
  EXPECT_TRUE(backend.requests_to(kReport).empty());
  EXPECT_FALSE(config.get_state().tamper_detected);
}

TEST_F(TimeTamperDetectorTest, UnreachableBackendLosesTheReportButNotTheLock) {
  backend.go_down();
  elapse(300, -600);
  EXPECT_TRUE(detector.check());
  EXPECT_TRUE(config.get_state().tamper_detected);
  EXPECT_EQ(log.count(kLockLine), 1);
  backend.come_back();
  // The report is not kept for later: once the backend answers again, nothing arrives without a
  // new detection.
  EXPECT_TRUE(backend.requests_to(kReport).empty());
}

// The flag does not depend on the backend's answer. The report is sent once and not repeated after
// the 500.
TEST_F(TimeTamperDetectorTest, RejectedReportStillSetsTheFlag) {
  backend.answer("POST", kReport, {500, "{}"});
  elapse(300, 4000);
  EXPECT_TRUE(detector.check());
  EXPECT_EQ(backend.requests_to(kReport).size(), 1u);
  EXPECT_TRUE(config.get_state().tamper_detected);
}

TEST_F(TimeTamperDetectorTest, FailedCheckKeepsTheOldBaseline) {
  const auto start = platform.clock.utc_now();
  elapse(300, 300 + 3600);
  // Fails the read inside check() only; platform.clock keeps working for the test itself.
  clock.fail_next_reads(1);
  EXPECT_THROW(detector.check(), std::runtime_error);
  EXPECT_TRUE(backend.requests_to(kReport).empty());

  elapse(300, 300);
  EXPECT_TRUE(detector.check());
  const Json detail = last_detail();
  // Both intervals count from the original baseline: 300 + 300 = 600 expected and 3900 + 300 =
  // 4200 actual. Had the failed check moved the baseline, the jump of an hour would have gone
  // unnoticed.
  EXPECT_EQ(detail["expected_time_diff"], 600);
  EXPECT_EQ(detail["actual_time_diff"], 4200);
  EXPECT_EQ(detail["last_datetime"], format_utc_instant(start));
}

TEST_F(TimeTamperDetectorTest, DetectionMakesTheGuardianLockAtOnce) {
  // In dry-run no real lock would be seen. The first pass then shows that the guardian has no
  // other reason to lock, so the later lock must come from the detection.
  config.update_state({.dry_run = false});
  LockGuardian guardian(config, platform.workstation, platform.clock);
  guardian.run_pass();
  ASSERT_EQ(platform.workstation.lock_calls(), 0);

  elapse(300, -3600);
  ASSERT_TRUE(detector.check());
  // Leaves only the guardian's second pass in the log, so the count and the missing grace period
  // refer to that pass.
  log.clear();
  guardian.run_pass();
  EXPECT_TRUE(guardian.locked());
  EXPECT_GE(platform.workstation.lock_calls(), 1);
  EXPECT_EQ(log.count("Locking workstation"), 1);
  EXPECT_FALSE(log.contains("grace period"));
}

TEST_F(TimeTamperDetectorTest, LoopWaitsFirstThenChecksEveryIntervalAndSurvivesAFailure) {
  // The hook runs within the loop's own sleeps, so it can prepare the next check at an exact point
  // without a second thread.
  clock.on_sleep([&](int sleeps) {
    if (sleeps == 1) {
      clock.fail_next_reads(1);  // the first check fails
    } else if (sleeps == 2) {
      elapse(0, 3600);  // the wall clock jumps before the second check
    } else if (sleeps == 3) {
      detector.stop();
    }
  });
  testing::finishes_within("the detector's loop", [&] { detector.run(); });

  // The failed check does not change the rhythm: the first wait is 60 seconds and the following
  // ones are 300. The second check comes at 60 + 300 = 360 seconds, with the wall clock at 3960.
  EXPECT_EQ(platform.clock.sleeps(), (std::vector<double>{60, 300, 300}));
  // The failed check left the baseline of the start, 360 s before the second check.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[INFO] Detector: Time tamper detector started",
                "[ERROR] Detector: Detector error: clock unavailable",
                "[WARNING] Detector: Time tamper detected! Expected diff: 360s, Actual diff: "
                "3960s, Delta: 3600s",
                "[WARNING] Detector: " + kLockLine,
            }));
  EXPECT_EQ(backend.requests_to(kReport).size(), 1u);
}

TEST_F(TimeTamperDetectorTest, StopFromAnotherThreadEndsTheLoop) {
  std::thread loop([&] { detector.run(); });
  // The result is only stored here. A fatal assertion would leave the test at once, and destroying
  // a thread that has not been joined ends the whole program.
  const bool waited = testing::wait_until([&] { return clock.sleeps() >= 3; });
  detector.stop();
  testing::join_within(loop, "the detector's loop");
  ASSERT_TRUE(waited) << "the loop did not wait three times";

  const auto sleeps = platform.clock.sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[0], 60);
  // The loop runs freely until stop() reaches it, so there may be more than three waits; whatever
  // their number, all after the first must be 300.
  for (std::size_t i = 1; i < sleeps.size(); ++i) {
    EXPECT_EQ(sleeps[i], 300) << "sleep " << i;
  }
  EXPECT_EQ(log.count("Time tamper detector started"), 1);
  EXPECT_TRUE(backend.requests_to(kReport).empty()) << "the fake clocks move together";
  EXPECT_FALSE(config.get_state().tamper_detected);
}

}  // namespace
}  // namespace halvenor
