#pragma once

#include "base/time_text.h"

namespace halvenor::platform {

using halvenor::UtcTime;

// Time as the agent sees it. Tests substitute a clock they move by hand, so that no test sleeps
// through a grace period.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on a clock that never jumps, that nobody can set, and that goes on counting while
  // the machine sleeps or hibernates (the origin is arbitrary): a suspended laptop is not a
  // changed clock.
  virtual double monotonic() const = 0;
  // The wall clock, which the user can change.
  virtual UtcTime utc_now() const = 0;
  virtual void sleep(double seconds) = 0;
};

// The system's clocks; monotonic() is the one per operating system that counts sleep.
class SystemClock final : public Clock {
 public:
  double monotonic() const override;
  UtcTime utc_now() const override;
  void sleep(double seconds) override;
};

}  // namespace halvenor::platform
