/*
 * Checks the order in which run_worker_loop logs, waits, resets and makes passes, and what a
 * cleared flag or a throwing pass does to it. A test builds the log capture, the timeline over it,
 * the running flag and then the clock, because the later objects hold references to the earlier
 * ones. Passes and the clock's sleep hook note their events in the timeline, which also pulls in
 * the log lines, so one list shows everything in sequence. A loop ends when the flag is cleared or
 * when an exception leaves it.
 */
#include "base/worker_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fakes.h"
#include "support/log_capture.h"

namespace halvenor {
namespace {

using logging::Level;
using testing::FakeClock;
using testing::HookedClock;
using testing::LogCapture;

// A loop that ignores its running flag would never return: past this many sleeps the clock
// throws, so such a fault fails the test instead of hanging it.
constexpr int kRunawaySleeps = 100;

// Thrown out of a sleep to break a loop that does not stop. It is not derived from std::exception,
// so a handler for that type lets it through.
struct RunawayLoop {};

// Everything a loop did, in order: its log lines ("[LEVEL] Logger: message"), its sleeps
// ("sleep 60"), its passes ("pass 1") and its reset ("reset").
class Timeline {
 public:
  // Keeps only a reference, so the log capture must outlive the timeline.
  explicit Timeline(const LogCapture& log) : log_(log) {}

  // Takes waiting log lines first, so whatever was logged since the previous event lands before
  // the new one. After a failed pass, for example, the error line is picked up when "sleep 2" is
  // noted, and stands between "pass 1" and "sleep 2".
  void note(std::string event) {
    take_log_lines();
    events_.push_back(std::move(event));
  }
  // Lines logged after the last noted event are still waiting in the capture. A loop that makes no
  // pass and no sleep notes nothing at all, so its start line gets into the list only here.
  std::vector<std::string> events() {
    take_log_lines();
    return events_;
  }

 private:
  void take_log_lines() {
    // The capture hands out its whole log each time, and seen_ says how many lines were copied
    // before. With 3 lines and seen_ at 1, the second and third are added and seen_ becomes 3, so
    // no line is listed twice.
    const auto lines = log_.lines();
    for (std::size_t i = seen_; i < lines.size(); ++i) {
      events_.push_back(lines[i]);
    }
    seen_ = lines.size();
  }

  const LogCapture& log_;
  std::size_t seen_ = 0;
  std::vector<std::string> events_;
};

// A stream writes 2.0 as "2" and 0.5 as "0.5", which the expected lists rely on; std::to_string
// would give "2.000000".
std::string sleep_event(double seconds) {
  std::ostringstream text;
  text << "sleep " << seconds;
  return text.str();
}

// A fake clock whose sleeps go into the timeline, and which clears the running flag on the
// sleep numbered `clear_on_sleep` (counted from 1; 0: never).
class LoopClock {
 public:
  LoopClock(Timeline& timeline, std::atomic<bool>& running, int clear_on_sleep) : hooked_(fake_) {
    // The hook keeps this object's address and references to the timeline and the flag. The object
    // must therefore stay where it was built, and both arguments must outlive it.
    hooked_.on_sleep([this, &timeline, &running, clear_on_sleep](int count) {
      // Reads the newest sleep from the fake clock, so the sleep has to be recorded there before
      // the hook runs.
      timeline.note(sleep_event(fake_.sleeps().back()));
      // The flag falls during the sleep, and the loop notices at its next read. With
      // clear_on_sleep 2 and no first wait, that gives pass 1, sleep, pass 2, sleep, and no third
      // pass.
      if (count == clear_on_sleep) {
        running = false;
      }
      // Sleeps are counted from 1, so with the limit at 100 the 101st one throws.
      if (count > kRunawaySleeps) {
        throw RunawayLoop{};
      }
    });
  }
  HookedClock& clock() { return hooked_; }

 private:
  // Must be declared before hooked_, which is constructed from it; members are built in the order
  // of their declaration.
  FakeClock fake_;
  HookedClock hooked_;
};

// One row of the order table. The defaults let a row name just the fields it is about, but it
// needs at least one way of clearing the flag, or the loop runs until the runaway limit throws.
struct OrderCase {
  const char* name = "";
  const char* start_line = "";  // "" for none
  std::optional<double> first_wait = std::nullopt;
  bool resets = false;  // whether the loop resets its state after the first wait
  double interval = 0;
  // When the running flag is cleared: before the loop runs, on the sleep numbered
  // `clear_on_sleep`, or inside the pass numbered `clear_in_pass` (both counted from 1; 0: never).
  bool clear_before_run = false;
  int clear_on_sleep = 0;
  int clear_in_pass = 0;
  std::vector<std::string> expected = {};
};

class WorkerLoopOrderTest : public ::testing::TestWithParam<OrderCase> {};

// Compares the complete timeline with the row's list, so an event that is missing, extra or out of
// place fails the test.
TEST_P(WorkerLoopOrderTest, StartLineFirstWaitPassesAndIntervalsComeInOrder) {
  const OrderCase& c = GetParam();
  LogCapture log;
  Timeline timeline(log);
  std::atomic<bool> running{!c.clear_before_run};
  LoopClock clock(timeline, running, c.clear_on_sleep);
  const logging::Logger logger("Worker");

  WorkerLoop loop{.start_line = c.start_line, .first_wait = c.first_wait, .interval = c.interval};
  // The callback stays empty for rows without a reset, so the table also covers loops that have
  // none.
  if (c.resets) {
    loop.after_first_wait = [&] { timeline.note("reset"); };
  }
  int passes = 0;
  run_worker_loop(loop, logger, clock.clock(), running, [&] {
    ++passes;
    timeline.note("pass " + std::to_string(passes));
    // The count is raised before this check, so it starts at 1 and a clear_in_pass of 0 never
    // matches.
    if (passes == c.clear_in_pass) {
      running = false;
    }
  });

  EXPECT_EQ(timeline.events(), c.expected);
}

// The first wait counts as a sleep. A row with first_wait 60, interval 300 and clear_on_sleep 3
// sleeps 60, 300 and 300, which leaves room for two passes. The row names become part of the test
// names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkerLoopOrderTest,
    ::testing::Values(OrderCase{.name = "PassesEachFollowedByTheInterval",
                                .interval = 2.0,
                                .clear_on_sleep = 2,
                                .expected = {"pass 1", "sleep 2", "pass 2", "sleep 2"}},
                      OrderCase{.name = "StartLineBeforeTheFirstPass",
                                .start_line = "Worker started",
                                .interval = 10,
                                .clear_on_sleep = 2,
                                .expected = {"[INFO] Worker: Worker started", "pass 1", "sleep 10",
                                             "pass 2", "sleep 10"}},
                      OrderCase{.name = "FirstWaitAfterTheStartLineAndBeforeTheFirstPass",
                                .start_line = "Worker started",
                                .first_wait = 60,
                                .interval = 300,
                                .clear_on_sleep = 3,
                                .expected = {"[INFO] Worker: Worker started", "sleep 60", "pass 1",
                                             "sleep 300", "pass 2", "sleep 300"}},
                      OrderCase{.name = "FirstWaitWithoutAStartLine",
                                .first_wait = 0.5,
                                .interval = 30,
                                .clear_on_sleep = 2,
                                .expected = {"sleep 0.5", "pass 1", "sleep 30"}},
                      OrderCase{.name = "ResetAfterTheFirstWaitAndBeforeTheFirstPass",
                                .start_line = "Worker started",
                                .first_wait = 10,
                                .resets = true,
                                .interval = 10,
                                .clear_on_sleep = 3,
                                .expected = {"[INFO] Worker: Worker started", "sleep 10", "reset",
                                             "pass 1", "sleep 10", "pass 2", "sleep 10"}},
                      OrderCase{.name = "ResetWithoutAFirstWaitStillComesBeforeThePasses",
                                .resets = true,
                                .interval = 10,
                                .clear_on_sleep = 1,
                                .expected = {"reset", "pass 1", "sleep 10"}},
                      // The flag is read only after the first wait: a loop stopped meanwhile still
                      // waits it out and resets, then makes no pass.
                      OrderCase{.name = "StoppedDuringTheFirstWait",
                                .start_line = "Worker started",
                                .first_wait = 60,
                                .resets = true,
                                .interval = 30,
                                .clear_on_sleep = 1,
                                .expected = {"[INFO] Worker: Worker started", "sleep 60", "reset"}},
                      OrderCase{.name = "StoppedBeforeItRanMakesNoPass",
                                .start_line = "Worker started",
                                .interval = 2.0,
                                .clear_before_run = true,
                                .expected = {"[INFO] Worker: Worker started"}},
                      OrderCase{.name = "StoppedBeforeItRanStillTakesTheFirstWait",
                                .start_line = "Worker started",
                                .first_wait = 60,
                                .interval = 300,
                                .clear_before_run = true,
                                .expected = {"[INFO] Worker: Worker started", "sleep 60"}},
                      // Clearing the flag ends the loop at its next read: the pass under way and
                      // its interval finish first.
                      OrderCase{.name = "StoppedInsideAPassFinishesItsInterval",
                                .interval = 2.0,
                                .clear_in_pass = 3,
                                .expected = {"pass 1", "sleep 2", "pass 2", "sleep 2", "pass 3",
                                             "sleep 2"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// What a pass throws.
enum class Thrown { standard, foreign };

// One kind of failure: what the pass throws, how the loop is told to log it, and the message and
// detail line expected in the record. An empty detail means that none is expected.
struct FailureCase {
  const char* name;
  Thrown thrown;
  PassFailureLog failure;
  std::string message;
  std::string detail;
};

class WorkerLoopFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WorkerLoopFailureTest, AFailedPassIsLoggedAndTheLoopGoesOn) {
  const FailureCase& c = GetParam();
  LogCapture log;
  Timeline timeline(log);
  std::atomic<bool> running{true};
  // The flag falls on the second sleep, which leaves room for one good pass after the failed one.
  LoopClock clock(timeline, running, 2);
  const logging::Logger logger("Worker");

  int passes = 0;
  run_worker_loop(WorkerLoop{.interval = 2.0, .failure = c.failure}, logger, clock.clock(), running,
                  [&] {
                    ++passes;
                    timeline.note("pass " + std::to_string(passes));
                    // Only the first pass throws; the second one shows that the loop carried on.
                    if (passes == 1) {
                      if (c.thrown == Thrown::standard) {
                        throw std::runtime_error("access denied");
                      }
                      // An int has no what(), so the logged text has to come from the failure
                      // settings.
                      throw 42;
                    }
                  });

  // The failed pass is followed by its interval like any other, so a pass that keeps failing does
  // not spin without a pause.
  EXPECT_EQ(timeline.events(), (std::vector<std::string>{"pass 1", "[ERROR] Worker: " + c.message,
                                                         "sleep 2", "pass 2", "sleep 2"}));
  const auto records = log.records();
  // Stops the test before records[0] is read from an empty list. Exactly one record also shows
  // that the detail belongs to the error's own record and is not logged separately.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::error);
  EXPECT_EQ(records[0].message, c.message);
  EXPECT_EQ(records[0].detail, c.detail);
}

// The detail line is its prefix followed by the exception's text: "Failure: " and "access denied"
// give "Failure: access denied". Rows that set no detail_prefix expect an empty detail.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkerLoopFailureTest,
    ::testing::Values(
        FailureCase{"StandardExceptionAfterThePrefix", Thrown::standard,
                    PassFailureLog{.prefix = "Lock guardian error: "},
                    "Lock guardian error: access denied", ""},
        FailureCase{"ForeignExceptionAsUnknownError", Thrown::foreign,
                    PassFailureLog{.prefix = "Lock guardian error: "},
                    "Lock guardian error: unknown error", ""},
        FailureCase{"ForeignExceptionWithItsOwnText", Thrown::foreign,
                    PassFailureLog{.prefix = "Detector error: ", .unknown = "not an exception"},
                    "Detector error: not an exception", ""},
        FailureCase{"StandardExceptionWithADetailLine", Thrown::standard,
                    PassFailureLog{.prefix = "Monitor error: ", .detail_prefix = "Failure: "},
                    "Monitor error: access denied", "Failure: access denied"},
        // There is no text to put in a detail line for something that is no std::exception.
        FailureCase{"ForeignExceptionHasNoDetailLine", Thrown::foreign,
                    PassFailureLog{.prefix = "Monitor error: ", .detail_prefix = "Failure: "},
                    "Monitor error: unknown error", ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Without a failure log the pass is trusted to handle its own failures: what it still lets
// through is not swallowed, and ends the loop before its interval.
TEST(WorkerLoopTest, WithoutAFailureLogAThrowingPassEndsTheLoop) {
  LogCapture log;
  Timeline timeline(log);
  std::atomic<bool> running{true};
  // With 0 the clock never clears the flag, so the loop can end only through the exception.
  LoopClock clock(timeline, running, 0);
  const logging::Logger logger("Worker");

  int passes = 0;
  const auto run = [&] {
    run_worker_loop(WorkerLoop{.start_line = "Worker started", .interval = 10}, logger,
                    clock.clock(), running, [&] {
                      ++passes;
                      timeline.note("pass " + std::to_string(passes));
                      // The first pass succeeds, so the timeline holds one normal interval to
                      // compare with the missing one after the second pass.
                      if (passes == 2) {
                        throw std::runtime_error("escaped");
                      }
                    });
  };

  EXPECT_THROW(run(), std::runtime_error);
  // The list stops at "pass 2": no error line was logged and no interval was slept.
  EXPECT_EQ(timeline.events(), (std::vector<std::string>{"[INFO] Worker: Worker started", "pass 1",
                                                         "sleep 10", "pass 2"}));
  // The loop was left by the exception and does not clear the caller's flag on its way out.
  EXPECT_TRUE(running);
}

}  // namespace
}  // namespace halvenor
