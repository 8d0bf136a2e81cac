#include "backend/agent_heartbeat.h"

#include <exception>
#include <string>

#include "backend/agent_cache.h"
#include "base/json_text.h"
#include "base/time_text.h"
#include "base/worker_loop.h"

namespace halvenor {

HeartbeatReporter::HeartbeatReporter(AgentConfig& config, CacheManager& cache,
                                     platform::Clock& clock)
    : config_(config), cache_(cache), clock_(clock) {}

void HeartbeatReporter::run() {
  // The first heartbeat goes out on the first pass, whatever passes made before the loop
  // started left in the countdown. No failure log: run_pass() catches and logs its own.
  const WorkerLoop loop{.start_line = "Heartbeat reporter started",
                        .first_wait = PASS_SECONDS,
                        .after_first_wait = [this] { countdown_ = 0; },
                        .interval = PASS_SECONDS};
  run_worker_loop(loop, logger_, clock_, running, [this] { run_pass(); });
}

void HeartbeatReporter::run_pass() {
  try {
    if (countdown_ <= 0) {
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
      countdown_ = INTERVAL;
    }
    countdown_ -= PASS_SECONDS;
    config_.load_from_server();
  } catch (const std::exception& e) {
    logger_.error(std::string("Heartbeat error: ") + e.what());
  } catch (...) {
    logger_.error("Heartbeat error: unknown error");
  }
}

}  // namespace halvenor
