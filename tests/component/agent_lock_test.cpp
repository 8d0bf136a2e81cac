/*
 * Checks when LockGuardian locks the workstation, keeps it locked and lets go. Each pass reads the
 * policy flags from the shared config: tampering locks at once, while being over the limit or
 * outside the allowed period must first last 30 s. Once locked, a pass locks again unless a lock
 * screen is in front. Dry-run overrides all of this. Tests set flags, step passes of 2 s on a fake
 * clock and count the lock calls.
 */
#include "enforce/agent_lock.h"

#include <gtest/gtest.h>

#include "support/bounded_wait.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvenor {
namespace {

using testing::FakePlatform;
using testing::finishes_within;
using testing::HookedClock;
using testing::LogCapture;
using testing::TempDir;

const std::string kGraceLine = "Lock condition started — 30s grace period begins";
const std::string kLocking = "Locking workstation";
const std::string kRelock = "Detected unlock attempt - re-locking";

// Members are initialised in declaration order, and the guardian takes the config, the platform's
// workstation and the clock, so it has to stay last.
class LockGuardianTest : public ::testing::Test {
 protected:
  LockGuardianTest()
      : config(platform.services, dir.path()), guardian(config, platform.workstation, clock) {}

  // One pass, then the loop's wait on the fake clock.
  void pass(int count = 1) {
    for (int i = 0; i < count; ++i) {
      guardian.run_pass();
      platform.clock.advance(LockGuardian::CHECK_INTERVAL);
    }
  }
  // update_state() changes only the fields named, so later calls in a test can flip one flag while
  // dry_run stays off.
  void over_limit_policy() { config.update_state({.dry_run = false, .is_over_limit = true}); }
  int locks() const { return platform.workstation.lock_calls(); }

  TempDir dir;
  FakePlatform platform;
  HookedClock clock{platform.clock};  // what the guardian waits on
  LogCapture log;
  AgentConfig config;
  LockGuardian guardian;
};

TEST_F(LockGuardianTest, DryRunNeverLocksWhateverTheOtherFlagsSay) {
  config.update_state(
      {.is_over_limit = true, .tamper_detected = true, .is_in_allowed_period = false});
  ASSERT_TRUE(config.dry_run);
  // Thirty passes cover 60 s, twice the grace period, so a lock that was merely delayed would
  // show. Dry-run is the config's initial state, which is why other tests switch it off first.
  pass(30);
  EXPECT_EQ(locks(), 0);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(LockGuardianTest, LimitLockWaitsOutTheGracePeriodOnTheMonotonicClock) {
  // The -1 means no lock so far, so only the first lock call records how many foreground queries
  // had been made by then. The expected 0 proves the order.
  over_limit_policy();
  // Locking comes first; whether the lock screen is in front is asked only afterwards.
  int asked_before_lock = -1;
  platform.workstation.on_lock([&] {
    if (asked_before_lock < 0) {
      asked_before_lock = platform.workstation.probe_calls("foreground_window_class") +
                          platform.workstation.probe_calls("foreground_window");
    }
  });
  const double start = platform.clock.monotonic();
  pass();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[INFO] Lock: " + kGraceLine});
  // The period is counted from the pass that first saw the condition, not from the change of the
  // flag.
  EXPECT_EQ(guardian.condition_since(), start);

  // A wall clock change neither shortens nor lengthens the grace period.
  platform.clock.set_utc(platform.clock.utc_now() + std::chrono::hours(5));
  // The first pass ran at 0 s, and these run at 2, 4 and so on up to 28 s. The clock then stands
  // at 30, so the lock falls on the sixteenth pass.
  while (platform.clock.monotonic() - start < 30.0) {
    pass();
    EXPECT_EQ(locks(), 0) << "locked after " << platform.clock.monotonic() - start << " s";
  }
  // The first pass at 30.0 s locks, and guards in the same pass: the desktop is still in front.
  pass();
  EXPECT_EQ(log.count(kGraceLine), 1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[INFO] Lock: " + kGraceLine,
                             "[INFO] Lock: Lock condition met: in_period=True, over_limit=True",
                             "[INFO] Lock: " + kLocking,
                             "[WARNING] Lock: " + kRelock,
                         }));
  // One call for the lock itself and one for the re-lock within the same pass.
  EXPECT_EQ(locks(), 2);
  EXPECT_TRUE(guardian.locked());
  EXPECT_EQ(asked_before_lock, 0);

  // Locked: every pass re-locks while the desktop is in front.
  pass(3);
  // Three more passes add one re-lock each: 2 + 3 = 5 calls, and 1 + 3 = 4 re-lock lines.
  EXPECT_EQ(locks(), 5);
  EXPECT_EQ(log.count(kRelock), 4);
  EXPECT_EQ(log.count(kLocking), 1);
}

TEST_F(LockGuardianTest, ConditionEndingDuringGraceLeavesNoTraceAndComesBackWithAFullPeriod) {
  over_limit_policy();
  // Passes at 0 to 18 s, each followed by a 2 s wait.
  pass(10);  // 20 s into the grace period
  config.update_state({.is_over_limit = false});
  pass();
  EXPECT_FALSE(guardian.condition_since().has_value());
  // Another 40 s go by, so a period that had kept running would have ended in a lock.
  pass(20);
  EXPECT_EQ(locks(), 0);
  // A release is logged only after a real lock, and the grace period had not led to one.
  EXPECT_FALSE(log.contains("Lock released"));

  config.update_state({.is_over_limit = true});
  const double restart = platform.clock.monotonic();
  pass();
  EXPECT_EQ(log.count(kGraceLine), 2);
  while (platform.clock.monotonic() - restart < 30.0) {
    pass();
  }
  EXPECT_EQ(locks(), 0) << "the second grace period runs its full 30 seconds";
  pass();
  EXPECT_GT(locks(), 0);
}

TEST_F(LockGuardianTest, PolicyThatNoLongerCallsForALockReleasesItOnce) {
  config.update_state({.dry_run = false, .is_in_allowed_period = false});
  // The sixteenth pass, at 30 s, locks; the seventeenth finds the guardian already locked.
  pass(17);
  ASSERT_TRUE(guardian.locked());
  const int locks_before = locks();
  config.update_state({.is_in_allowed_period = true});
  pass(5);
  EXPECT_FALSE(guardian.locked());
  EXPECT_EQ(log.count("Lock released"), 1);
  EXPECT_EQ(locks(), locks_before) << "no re-locks after the release";
  EXPECT_EQ(log.lines()[1], "[INFO] Lock: Lock condition met: in_period=False, over_limit=False");
}

TEST_F(LockGuardianTest, TamperingLocksAtOnceWithoutGrace) {
  config.update_state({.dry_run = false, .tamper_detected = true});
  pass();
  EXPECT_EQ(log.count(kGraceLine), 0);
  EXPECT_EQ(log.count("Lock condition met: in_period=True, over_limit=False"), 1);
  EXPECT_EQ(log.count(kLocking), 1);
  EXPECT_TRUE(guardian.locked());
  // Tampering bypasses the timer altogether: no start time is set.
  EXPECT_FALSE(guardian.condition_since().has_value());
}

TEST_F(LockGuardianTest, TamperingDuringGraceLocksAtOnce) {
  over_limit_policy();
  // Only 6 s of the 30 have passed when the tampering shows up.
  pass(3);
  ASSERT_EQ(locks(), 0);
  config.update_state({.tamper_detected = true});
  pass();
  EXPECT_TRUE(guardian.locked());
}

TEST_F(LockGuardianTest, BothFlagsGiveOneGracePeriodAndOneLock) {
  config.update_state({.dry_run = false, .is_over_limit = true, .is_in_allowed_period = false});
  // Sixteen passes end exactly with the one at 30 s. Two separate timers would have logged the
  // grace line twice.
  pass(16);
  EXPECT_EQ(log.count(kGraceLine), 1);
  EXPECT_EQ(log.count(kLocking), 1);
  EXPECT_EQ(log.count("Lock condition met: in_period=False, over_limit=True"), 1);
}

// Dry-run is read again between locking and guarding, so a switch in the middle of a pass takes
// effect at once. The guardian then no longer counts as locked, and no release is logged.
TEST_F(LockGuardianTest, DryRunSwitchedOnWithinAPassSkipsTheGuarding) {
  config.update_state({.dry_run = false, .tamper_detected = true});
  // The policy switches to dry-run while the workstation is being locked.
  platform.workstation.on_lock([this] { config.dry_run = true; });
  pass();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[INFO] Lock: Lock condition met: in_period=True, over_limit=False",
                             "[INFO] Lock: " + kLocking,
                             "[INFO] Lock: [DRY-RUN] Would lock workstation (skipped)",
                         }));
  EXPECT_EQ(locks(), 1);
  EXPECT_FALSE(guardian.locked());
  pass(3);
  EXPECT_EQ(locks(), 1);
  EXPECT_FALSE(log.contains("Lock released"));
}

TEST_F(LockGuardianTest, LockScreenClassesAreComparedExactly) {
  struct Case {
    std::string foreground;
    bool relocks;
  };
  // Case and trailing spaces count, so "WinLogon" passes but "Winlogon" does not. The explicit
  // length of 12 keeps the NUL and the text after it in the string; such a name is judged by the
  // part before the NUL.
  const std::vector<Case> cases = {
      {"LockScreen", false}, {"LogonUI", false},
      {"WinLogon", false},   {std::string("LogonUI\0junk", 12), false},
      {"Notepad", true},     {"", true},
      {"logonui", true},     {"LOCKSCREEN", true},
      {"Winlogon", true},    {"LogonUI ", true},
  };
  config.update_state({.dry_run = false, .tamper_detected = true});
  pass();
  ASSERT_TRUE(guardian.locked());
  for (const auto& c : cases) {
    platform.workstation.set_foreground(c.foreground);
    const int before = locks();
    pass(2);
    // Two passes give two re-locks or none, so a single stray lock would fail in either case.
    EXPECT_EQ(locks() - before, c.relocks ? 2 : 0) << "foreground '" << c.foreground << "'";
  }
}

TEST_F(LockGuardianTest, FailingForegroundQueryCountsAsTheDesktopInFront) {
  config.update_state({.dry_run = false, .tamper_detected = true});
  pass();
  // With this class in front no re-lock would follow, so the one counted below must come from the
  // failing query.
  platform.workstation.set_foreground("LogonUI");
  platform.workstation.fail_foreground_query(true);
  const int before = locks();
  pass();
  EXPECT_EQ(locks(), before + 1);
  EXPECT_FALSE(log.contains("Lock guardian error"));
}

TEST_F(LockGuardianTest, LoopLogsAFailingPassAndGoesOn) {
  config.update_state({.dry_run = false, .tamper_detected = true});
  int calls = 0;
  // The first lock call fails and the second asks the loop to stop, so the test ends only if the
  // loop survives the exception.
  platform.workstation.on_lock([&] {
    if (++calls == 1) {
      throw std::runtime_error("access denied");
    }
    guardian.stop();
  });
  // The second pass ends the loop; a guardian that does not lock again is stopped a few passes
  // later and fails below.
  clock.on_sleep([&](int sleeps) {
    if (sleeps >= 5) {
      guardian.stop();
    }
  });
  finishes_within("the guardian's loop", [&] { guardian.run(); });
  EXPECT_EQ(log.count("Lock guardian error: access denied"), 1);
  EXPECT_EQ(calls, 2) << "the next pass re-locked";
  // One wait follows the failed pass and another follows the pass that asked for the stop.
  EXPECT_EQ(platform.clock.sleeps(), (std::vector<double>{2.0, 2.0}));
}

}  // namespace
}  // namespace halvenor
