#include "enforce/agent_detector.h"

#include <chrono>
#include <cmath>
#include <string>

#include "base/json_text.h"
#include "base/time_text.h"
#include "base/worker_loop.h"

namespace halvenor {

namespace {

// Whole seconds for the log and the report; halves go to the even neighbour so that the same
// drift always reads the same, whichever side of zero it lies on.
std::int64_t whole_seconds(double seconds) {
  return static_cast<std::int64_t>(std::nearbyint(seconds));
}

}  // namespace

TimeTamperDetector::TimeTamperDetector(AgentConfig& config, CacheManager& /*cache*/,
                                       platform::Clock& clock)
    : config_(config),
      clock_(clock),
      _last_monotonic(clock.monotonic()),
      _last_datetime(clock.utc_now()) {}

void TimeTamperDetector::run() {
  // The first wait leaves the agent's start-up (policy load, first heartbeat) alone before the
  // first check.
  const WorkerLoop loop{.start_line = "Time tamper detector started",
                        .first_wait = FIRST_WAIT,
                        .interval = INTERVAL,
                        .failure = PassFailureLog{.prefix = "Detector error: "}};
  run_worker_loop(loop, logger_, clock_, running, [this] { check(); });
}

bool TimeTamperDetector::check() {
  const double now_monotonic = clock_.monotonic();
  const platform::UtcTime now_datetime = clock_.utc_now();
  const double expected = now_monotonic - _last_monotonic;
  // Both clocks count UTC seconds, so a change of time zone moves neither of them.
  const double actual = std::chrono::duration<double>(now_datetime - _last_datetime).count();
  const double delta = std::fabs(expected - actual);
  const bool detected = delta > THRESHOLD;

  if (detected) {
    const std::int64_t expected_whole = whole_seconds(expected);
    const std::int64_t actual_whole = whole_seconds(actual);
    const std::int64_t delta_whole = whole_seconds(delta);
    logger_.warning("Time tamper detected! Expected diff: " + std::to_string(expected_whole) +
                    "s, Actual diff: " + std::to_string(actual_whole) +
                    "s, Delta: " + std::to_string(delta_whole) + "s");
    Json detail = Json::object();
    detail["expected_time_diff"] = expected_whole;
    detail["actual_time_diff"] = actual_whole;
    detail["delta_seconds"] = delta_whole;
    detail["last_datetime"] = format_utc_instant(_last_datetime);
    detail["current_datetime"] = format_utc_instant(now_datetime);
    // A report that does not arrive changes nothing: the lock must not depend on the network.
    config_.report_abnormal("time_tamper", detail);
    config_.update_state({.tamper_detected = true});
    logger_.warning("Time tamper detected - system will lock");
  }

  // Every check compares only the time since the previous one, so a change is reported once
  // and small drifts never add up.
  _last_monotonic = now_monotonic;
  _last_datetime = now_datetime;
  return detected;
}

}  // namespace halvenor
