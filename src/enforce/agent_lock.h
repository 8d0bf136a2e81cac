#pragma once

#include <atomic>
#include <optional>

#include "base/logging.h"
#include "config/agent_config.h"
#include "platform/clock.h"
#include "platform/workstation.h"

namespace halvenor {

// Enforces the policy by locking the workstation, and keeps locking it while the lock condition
// lasts and the desktop comes back to the front. A period or limit lock waits out a grace period
// on the monotonic clock; a detected clock change locks at once; dry-run never locks.
class LockGuardian {
 public:
  static constexpr int GRACE_SECONDS = 30;
  static constexpr double CHECK_INTERVAL = 2.0;

  enum class Outcome { no_condition, lock_now, wait };

  LockGuardian(AgentConfig& config, platform::Workstation& workstation, platform::Clock& clock);

  // Passes every CHECK_INTERVAL seconds while `running`; a failing pass is logged and the loop
  // goes on.
  void run();
  void stop() { running = false; }
  // One pass: decide, act, guard.
  void run_pass();

  void lock();
  void unlock();

  bool locked() const { return _locked; }
  std::optional<double> condition_since() const { return _condition_since; }

  std::atomic<bool> running{true};

 private:
  // True when the desktop, not the lock screen, is in front.
  bool _is_unlocked();
  bool _should_lock_core() const;
  // The decision with its grace period.
  Outcome _should_lock();
  bool _grace_elapsed(double now) const;
  void _clear_grace() { _condition_since.reset(); }

  AgentConfig& config_;
  platform::Workstation& workstation_;
  platform::Clock& clock_;
  logging::Logger logger_{"Lock"};
  // Touched by the guardian's own thread only.
  bool _locked = false;
  std::optional<double> _condition_since;
};

}  // namespace halvenor
