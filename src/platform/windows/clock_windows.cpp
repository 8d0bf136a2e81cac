#include <windows.h>

#include "platform/clock.h"

namespace halvenor::platform {

double SystemClock::monotonic() const {
  // GetTickCount64: milliseconds since the system started, sleep and hibernation included
  // (unlike QueryUnbiasedInterruptTime and the performance counter, which stop), never set by
  // anyone and never wrapping. Its 10-16 ms steps are far below the grace period and the tamper
  // threshold it measures.
  return static_cast<double>(GetTickCount64()) / 1000.0;
}

}  // namespace halvenor::platform
