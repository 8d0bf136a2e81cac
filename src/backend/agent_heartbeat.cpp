#include "backend/agent_heartbeat.h"

#include <exception>
#include <string>

#include "backend/agent_cache.h"
#include "base/json_text.h"
#include "base/time_text.h"

namespace halvenor {

HeartbeatReporter::HeartbeatReporter(AgentConfig& config, CacheManager& cache,
                                     platform::Clock& clock)
    : config_(config), cache_(cache), clock_(clock) {}

void HeartbeatReporter::run() {
  logger_.info("Heartbeat reporter started");
  clock_.sleep(PASS_SECONDS);
  _countdown = 0;
  while (running) {
    run_pass();
    clock_.sleep(PASS_SECONDS);
  }
}

void HeartbeatReporter::run_pass() {
  try {
    if (_countdown <= 0) {
      if (config_.send_heartbeat()) {
        logger_.debug("Heartbeat sent");
      } else {
        // Kept with the moment it was due, so the backend can still tell when the agent ran.
        Json payload = Json::object();
        payload["timestamp"] = format_utc_instant(clock_.utc_now());
        if (cache_.cache_request("heartbeat", payload)) {
          logger_.debug("Heartbeat cached for retry");
        }
      }
      // Only set once the heartbeat was sent or kept: one that got neither is due again on the
      // next pass rather than a whole interval later.
      _countdown = INTERVAL;
    }
    _countdown -= PASS_SECONDS;
    config_.load_from_server();
  } catch (const std::exception& e) {
    logger_.error(std::string("Heartbeat error: ") + e.what());
  } catch (...) {
    logger_.error("Heartbeat error: unknown error");
  }
}

}  // namespace halvenor
