/*
 * Claims and drops the instance marker through the platform facility; ownership of a claimed
 * marker moves into _handle, and acquire() replaces whatever an earlier call left there.
 */
#include "app/agent_mutex.h"

namespace halvenor {

AppMutex::AppMutex(platform::SingleInstance& facility, std::string name)
    : facility_(facility), name_(std::move(name)) {}

bool AppMutex::acquire() {
  auto claim = facility_.claim(name_);
  switch (claim.outcome) {
    case platform::InstanceClaim::Outcome::acquired:
      _handle = std::move(claim.marker);
      return true;
    case platform::InstanceClaim::Outcome::already_exists:
      _handle.reset();
      return false;
    case platform::InstanceClaim::Outcome::failed:
      // Falls to the shared path below, the one outcome that is logged.
      break;
  }
  _handle.reset();
  logger_.error("Failed to create mutex");
  if (!claim.error.empty()) {
    logger_.debug("Mutex error: " + claim.error);
  }
  return false;
}

void AppMutex::release() {
  _handle.reset();
}

}  // namespace halvenor
