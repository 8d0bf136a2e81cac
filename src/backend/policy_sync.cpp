#include "backend/policy_sync.h"

#include "config/current_user.h"
#include "platform/environment.h"

namespace halvenor {

ApiView api_view_of(const AgentConfig& config) {
  return ApiView{[&config] { return config.backend_url.get(); }, config.hardware_id(),
                 [&config] { return config.target_username.get(); }};
}

PolicySync::PolicySync(AgentConfig& config, const platform::Platform& platform)
    : api(api_view_of(config), platform),
      config_(config),
      processes_(platform.processes),
      clock_(platform.clock) {}

bool PolicySync::register_if_needed() {
  if (config_.backend_url.get().empty()) {
    logger_.error("Backend URL required for registration");
    return false;
  }
  const std::string& hardware_id = config_.hardware_id();
  if (hardware_id.empty()) {
    logger_.error("Hardware ID not available");
    return false;
  }
  if (!config_.device_id.get().empty()) {
    return true;
  }
  if (config_.device_name.get().empty()) {
    config_.device_name.set(platform::host_name());
  }
  if (config_.target_username.get().empty()) {
    config_.target_username.set(get_current_username(processes_));
  }
  const std::string backend_url = config_.backend_url.get();
  const auto registered =
      api.register_device(config_.device_name.get(), hardware_id, config_.target_username.get());
  if (!registered || registered->empty()) {
    return false;
  }
  {
    // The administrator settings may have named another backend while the request was out:
    // they change the address and drop the identity in one step under this lock. An identity
    // from the old backend must not be kept, nor written beside the new address; the next
    // pass registers with the new one.
    std::lock_guard guard(config_._lock);
    if (config_.backend_url.get() != backend_url) {
      logger_.info(
          "Backend address changed during registration; the device registers with the new "
          "backend at the next pass");
      return false;
    }
    config_.device_id.set(*registered);
  }
  config_.save_local();
  return true;
}

bool PolicySync::load_from_server() {
  if (config_.backend_url.get().empty()) {
    logger_.warning("Backend URL not configured");
    return false;
  }
  if (!register_if_needed()) {
    if (config_.offline_lock_enabled && config_._is_cache_expired()) {
      logger_.warning("Cache expired and server unreachable");
      return false;
    }
    logger_.info("Server unreachable, using cached policy");
    return true;
  }
  const auto policy = api.fetch_policy();
  if (policy && !policy->empty()) {
    config_.accept_policy(*policy, clock_.utc_now());
    return true;
  }
  if (!config_._is_cache_expired()) {
    logger_.info("Using cached policy (server unreachable)");
    return true;
  }
  logger_.warning("Cache expired and server unreachable");
  return false;
}

bool PolicySync::send_heartbeat() {
  if (config_.target_username.get().empty()) {
    // The backend learns whose use is counted from the first heartbeat that names the user.
    const std::string user = get_current_username(processes_);
    if (!user.empty()) {
      config_.target_username.set(user);
      config_.save_local();
    }
  }
  return api.send_heartbeat();
}

PolicySync& connect_to_backend(AgentConfig& config, const platform::Platform& platform) {
  auto sync = std::make_unique<PolicySync>(config, platform);
  PolicySync& attached = *sync;
  config.attach_backend(std::move(sync));
  return attached;
}

}  // namespace halvenor
