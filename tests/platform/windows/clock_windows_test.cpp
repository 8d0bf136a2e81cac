// The system clock's monotonic side on Windows: it must be GetTickCount64 in seconds, the one
// monotonic source that keeps counting while the machine sleeps or hibernates. Another source
// (the performance counter, the unbiased interrupt time, std::chrono::steady_clock) has another
// origin, stops during sleep or counts in finer steps, and so would not sit between two tick
// readings taken around it.

#include <windows.h>

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>

#include "platform/clock.h"

namespace halvenor::platform {
namespace {

// A reading in milliseconds down to the microsecond, beside the ticks it is compared with.
std::string as_milliseconds(double seconds) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(3) << seconds * 1000.0 << " ms";
  return text.str();
}

TEST(SystemClockWindows, MonotonicIsTheTickCountInSeconds) {
  SystemClock clock;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const ULONGLONG before = GetTickCount64();
    const double monotonic = clock.monotonic();
    const ULONGLONG after = GetTickCount64();
    EXPECT_GE(monotonic, static_cast<double>(before) / 1000.0)
        << as_milliseconds(monotonic) << " before " << before;
    EXPECT_LE(monotonic, static_cast<double>(after) / 1000.0)
        << as_milliseconds(monotonic) << " after " << after;
    Sleep(20);
  }
}

}  // namespace
}  // namespace halvenor::platform
