// Prints the agent's monotonic seconds and the kernel's CLOCK_MONOTONIC seconds, one blank
// apart, so that a test can run it where the two clocks differ (in a time namespace whose boot
// clock has been moved on, as if the machine had slept).

#include <time.h>

#include <cstdio>

#include "platform/clock.h"

int main() {
  const double agent = halvenor::platform::SystemClock().monotonic();
  timespec monotonic{};
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  std::printf("%.3f %.3f\n", agent,
              static_cast<double>(monotonic.tv_sec) + static_cast<double>(monotonic.tv_nsec) / 1e9);
  return 0;
}
