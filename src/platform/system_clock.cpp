#include "platform/clock.h"

#include <thread>

namespace halvenor::platform {

double SystemClock::monotonic() const {
  using Seconds = std::chrono::duration<double>;
  return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

UtcTime SystemClock::utc_now() const {
  return std::chrono::system_clock::now();
}

void SystemClock::sleep(double seconds) {
  if (seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

}  // namespace halvenor::platform
