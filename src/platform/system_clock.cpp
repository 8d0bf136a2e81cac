/*
 * Reads the adjustable wall clock and blocks only the calling thread, fractions of a second
 * included.
 */
#include "platform/clock.h"

#include <thread>

namespace halvenor::platform {

UtcTime SystemClock::utc_now() const {
  return std::chrono::system_clock::now();
}

void SystemClock::sleep(double seconds) {
  // Zero, negative and NaN values return at once.
  if (seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

}  // namespace halvenor::platform
