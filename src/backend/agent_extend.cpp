#include "backend/agent_extend.h"

#include <string>

#include "base/worker_loop.h"

namespace halvenor {

ExtensionManager::ExtensionManager(AgentConfig& config, CacheManager& /*cache*/,
                                   platform::Clock& clock)
    : config_(config), clock_(clock) {}

bool ExtensionManager::request(std::int64_t minutes) {
  logger_.info("Requesting " + std::to_string(minutes) + " minute extension");
  const bool accepted = config_.request_extension(minutes).ok();
  if (accepted) {
    _pending_request = true;
  }
  return accepted;
}

void ExtensionManager::run() {
  const WorkerLoop loop{.start_line = "Extension manager started",
                        .first_wait = FIRST_WAIT,
                        .interval = POLL_INTERVAL,
                        .failure = PassFailureLog{.prefix = "Extension error: "}};
  run_worker_loop(loop, logger_, clock_, running, [this] { run_pass(); });
}

void ExtensionManager::run_pass() {
  // Without a request there is nothing to ask, so an idle agent sends the backend nothing.
  if (!_pending_request) {
    return;
  }
  const auto [ok, minutes] = config_.check_extension_status();
  if (!ok) {
    // Not decided yet, or the backend could not be asked: the next pass asks again.
    return;
  }
  logger_.info("Extension approved: +" + std::to_string(minutes) + " minutes");
  _approved = true;
  _approved_minutes = minutes;
  _pending_request = false;
}

}  // namespace halvenor
