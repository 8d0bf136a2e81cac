#include "backend/agent_extend.h"

#include <exception>
#include <string>

namespace halvenor {

ExtensionManager::ExtensionManager(AgentConfig& config, CacheManager& /*cache*/,
                                   platform::Clock& clock)
    : config_(config), clock_(clock) {}

bool ExtensionManager::request(std::int64_t minutes) {
  logger_.info("Requesting " + std::to_string(minutes) + " minute extension");
  const bool accepted = config_.request_extension(minutes);
  if (accepted) {
    _pending_request = true;
  }
  return accepted;
}

void ExtensionManager::run() {
  logger_.info("Extension manager started");
  clock_.sleep(FIRST_WAIT);
  while (running) {
    try {
      run_pass();
    } catch (const std::exception& e) {
      logger_.error(std::string("Extension error: ") + e.what());
    } catch (...) {
      logger_.error("Extension error: unknown error");
    }
    clock_.sleep(POLL_INTERVAL);
  }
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
