#pragma once

#include <atomic>
#include <cstdint>

#include "base/logging.h"
#include "config/agent_config.h"
#include "platform/clock.h"

namespace halvenor {

class CacheManager;

// Notices the wall clock being moved (to win back time) by comparing how far it went against the
// monotonic clock, which the user cannot change. A detected change is reported to the backend and
// sets the tamper flag, which makes the lock guardian lock at once.
class TimeTamperDetector {
 public:
  static constexpr double INTERVAL = 300;
  static constexpr double THRESHOLD = 300;
  static constexpr double FIRST_WAIT = 60;

  // Takes the present moment on both clocks as the first baseline. The cache is not used.
  TimeTamperDetector(AgentConfig& config, CacheManager& cache, platform::Clock& clock);

  // Checks every INTERVAL seconds, after a first wait, while `running`; a failing check is
  // logged and the loop goes on.
  void run();
  void stop() { running = false; }
  // One comparison against the baseline; true when the clocks drifted apart by more than
  // THRESHOLD seconds. The present moment becomes the baseline unless something failed.
  bool check();

  double last_monotonic() const { return _last_monotonic; }
  platform::UtcTime last_datetime() const { return _last_datetime; }

  std::atomic<bool> running{true};

 private:
  AgentConfig& config_;
  platform::Clock& clock_;
  logging::Logger logger_{"Detector"};
  // Touched by the detector's own thread only.
  double _last_monotonic;
  platform::UtcTime _last_datetime;
};

}  // namespace halvenor
