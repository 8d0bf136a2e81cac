#pragma once

#include <atomic>
#include <cstdint>

#include "base/logging.h"
#include "config/agent_config.h"
#include "platform/clock.h"

namespace halvenor {

class CacheManager;

// Asks the parents for extra time and waits for their answer: after a request was accepted by
// the backend, its status is polled every POLL_INTERVAL seconds until it is approved.
class ExtensionManager {
 public:
  static constexpr double POLL_INTERVAL = 30;
  static constexpr double FIRST_WAIT = 60;

  ExtensionManager(AgentConfig& config, CacheManager& cache, platform::Clock& clock);

  // Sends the request; true when the backend accepted it, which starts the polling.
  bool request(std::int64_t minutes = 15);

  // Polls while `running`; a failing pass is logged and the loop goes on.
  void run();
  void stop() { running = false; }
  // One poll, made only while a request is pending.
  void run_pass();

  bool pending() const { return _pending_request; }
  bool approved() const { return _approved; }
  std::int64_t approved_minutes() const { return _approved_minutes; }

  std::atomic<bool> running{true};

 private:
  AgentConfig& config_;
  platform::Clock& clock_;
  logging::Logger logger_{"Extension"};
  // Set by request() on the caller's thread (the tray), read and cleared by the polling loop.
  std::atomic<bool> _pending_request{false};
  // Written by the polling loop, read by whoever shows the answer.
  std::atomic<bool> _approved{false};
  std::atomic<std::int64_t> _approved_minutes{0};
};

}  // namespace halvenor
