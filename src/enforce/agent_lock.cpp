/*
 * Turns the shared policy state into one of three outcomes on each pass, sets or drops the lock
 * flag to match, and then, while the flag is set, locks again if something other than a lock
 * screen is in front. The flag holds what the guardian wants, not what the screen shows. It and
 * the start of the grace period carry over between passes.
 */
#include "enforce/agent_lock.h"

#include <array>
#include <string>

#include "base/worker_loop.h"
#include "config/agent_rules.h"

namespace halvenor {

namespace {

constexpr std::array<std::string_view, 3> kLockScreenClasses = {"LockScreen", "LogonUI",
                                                                "WinLogon"};

const char* python_bool(bool value) {
  return value ? "True" : "False";
}

}  // namespace

LockGuardian::LockGuardian(AgentConfig& config, platform::Workstation& workstation,
                           platform::Clock& clock)
    : config_(config), workstation_(workstation), clock_(clock) {}

void LockGuardian::run() {
  const WorkerLoop loop{.interval = CHECK_INTERVAL,
                        .failure = PassFailureLog{.prefix = "Lock guardian error: "}};
  run_worker_loop(loop, logger_, clock_, running, [this] { run_pass(); });
}

bool LockGuardian::_should_lock_core() const {
  const StateSnapshot state = config_.get_state();
  return should_lock(state.dry_run, state.is_in_allowed_period, state.is_over_limit,
                     state.tamper_detected);
}

bool LockGuardian::_grace_elapsed(double now) const {
  return _condition_since && now - *_condition_since >= GRACE_SECONDS;
}

LockGuardian::Outcome LockGuardian::_should_lock() {
  const StateSnapshot state = config_.get_state();
  if (!should_lock(state.dry_run, state.is_in_allowed_period, state.is_over_limit,
                   state.tamper_detected)) {
    // One pass without the condition forfeits the grace already served: a condition that returns
    // after 20 s waits the full 30 s again.
    _clear_grace();
    return Outcome::no_condition;
  }
  // Returns before the grace start is read or set, so a tamper lock neither waits for a grace
  // period nor begins one.
  if (state.tamper_detected) {
    return Outcome::lock_now;
  }
  const double now = clock_.monotonic();
  if (!_condition_since) {
    _condition_since = now;
    logger_.info("Lock condition started — " + std::to_string(GRACE_SECONDS) +
                 "s grace period begins");
    return Outcome::wait;
  }
  // A condition first seen at 100.0 locks on the first pass at or after 130.0.
  return _grace_elapsed(now) ? Outcome::lock_now : Outcome::wait;
}

void LockGuardian::run_pass() {
  const Outcome outcome = _should_lock();
  // A wait outcome takes neither branch, so a lock already held stays: if the tamper flag clears
  // while the limit is still exceeded, a grace period starts but the guard below keeps re-locking.
  if (outcome == Outcome::lock_now && !_locked) {
    logger_.info(std::string("Lock condition met: in_period=") +
                 python_bool(config_.is_in_allowed_period) +
                 ", over_limit=" + python_bool(config_.is_over_limit));
    lock();
  } else if (outcome == Outcome::no_condition && _locked) {
    unlock();
  }

  if (!_locked) {
    return;
  }
  // Read afresh: the policy may have switched to dry-run since the decision of this pass.
  if (config_.dry_run) {
    logger_.info("[DRY-RUN] Would lock workstation (skipped)");
    _locked = false;
    return;
  }
  if (_is_unlocked()) {
    logger_.warning("Detected unlock attempt - re-locking");
    workstation_.lock();
  }
}

void LockGuardian::lock() {
  logger_.info("Locking workstation");
  // Set before the call, so that if locking throws, the next pass still finds the flag and the
  // guard tries again.
  _locked = true;
  workstation_.lock();
}

void LockGuardian::unlock() {
  // Only ends the re-locking; the workstation itself is not touched.
  _locked = false;
  logger_.info("Lock released");
}

bool LockGuardian::_is_unlocked() {
  std::string class_name;
  try {
    class_name = workstation_.foreground_window_class();
  } catch (...) {
    // A query that fails counts as the desktop being in front, so the lock is renewed.
    return true;
  }
  // The class is compared up to its first NUL, exactly and case-sensitively.
  class_name = class_name.substr(0, class_name.find('\0'));
  for (const auto lock_screen : kLockScreenClasses) {
    if (class_name == lock_screen) {
      return false;
    }
  }
  // Any other class counts as unlocked, an empty one included.
  return true;
}

}  // namespace halvenor
