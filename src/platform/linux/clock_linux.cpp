#include <time.h>

#include "platform/clock.h"

namespace halvenor::platform {

double SystemClock::monotonic() const {
  // CLOCK_BOOTTIME, not CLOCK_MONOTONIC (std::chrono::steady_clock): the latter stops while the
  // machine is suspended, so a laptop that slept through a tamper check would look as if its
  // wall clock had jumped. Neither can be set by anyone.
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace halvenor::platform
