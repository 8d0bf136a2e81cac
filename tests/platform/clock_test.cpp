// The system clock's monotonic side: it must be the system's own count that goes on while the
// machine sleeps or hibernates (CLOCK_BOOTTIME on Linux, GetTickCount64 on Windows). Another
// source (CLOCK_MONOTONIC, the performance counter, std::chrono::steady_clock) has another
// origin or stops during sleep, and so would not sit between two readings of the system's count
// taken around it. Both builds read it in seconds.

#include <gtest/gtest.h>

#include <chrono>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/this_system.h"

namespace halvenor::platform {
namespace {

// A reading in milliseconds down to the microsecond, beside the readings it is compared with.
std::string as_milliseconds(double seconds) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(3) << seconds * 1000.0 << " ms";
  return text.str();
}

TEST(ClockTest, MonotonicSecondsAreTheSystemsCountThatGoesOnDuringSleep) {
  SystemClock clock;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const double before = halvenor::testing::sleep_counting_seconds();
    const double monotonic = clock.monotonic();
    const double after = halvenor::testing::sleep_counting_seconds();
    EXPECT_LE(before, monotonic) << as_milliseconds(monotonic) << " before "
                                 << as_milliseconds(before);
    EXPECT_LE(monotonic, after) << as_milliseconds(monotonic) << " after "
                                << as_milliseconds(after);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace
}  // namespace halvenor::platform
