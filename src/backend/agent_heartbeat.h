#pragma once

#include <atomic>

#include "base/logging.h"
#include "config/agent_config.h"
#include "platform/clock.h"

namespace halvenor {

class CacheManager;

// Tells the backend the agent is alive and keeps the policy fresh. The policy is fetched on
// every pass, the heartbeat only every INTERVAL seconds; a heartbeat that cannot be sent is kept
// in the request cache.
class HeartbeatReporter {
 public:
  static constexpr int INTERVAL = 30;
  static constexpr int PASS_SECONDS = 10;

  HeartbeatReporter(AgentConfig& config, CacheManager& cache, platform::Clock& clock);

  // Passes every PASS_SECONDS seconds while `running`, the first heartbeat on the first pass.
  void run();
  void stop() { running = false; }
  // One pass: the heartbeat when it is due, then the policy refresh. A failure is logged and
  // ends the pass; a heartbeat that failed that way is tried again on the next pass.
  void run_pass();

  // Seconds until the next heartbeat is due (due when <= 0).
  int countdown() const { return countdown_; }

  std::atomic<bool> running{true};

 private:
  AgentConfig& config_;
  CacheManager& cache_;
  platform::Clock& clock_;
  logging::Logger logger_{"Heartbeat"};
  // Touched by the reporter's own thread only.
  int countdown_ = 0;
};

}  // namespace halvenor
