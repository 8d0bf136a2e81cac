#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "backend/agent_api.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "config/agent_config.h"
#include "platform/platform.h"

namespace halvenor {

// The configuration's view for the API client: its backend address, hardware identifier and
// target user.
ApiView api_view_of(const AgentConfig& config);

// The configuration's calls to the backend: device registration, policy synchronisation and the
// reports other components send. The configuration owns it once attached.
class PolicySync final : public BackendCalls {
 public:
  PolicySync(AgentConfig& config, const platform::Platform& platform);

  bool load_from_server() override;
  bool register_if_needed() override;
  bool report_usage(double total_minutes) override { return api.report_usage(total_minutes); }
  // Learns the target user first when none is known yet, so that the heartbeat can name it.
  bool send_heartbeat() override;
  bool report_abnormal(const std::string& event_type, const Json& detail) override {
    return api.report_abnormal(event_type, detail);
  }
  Result<void> request_extension(std::int64_t minutes) override {
    return api.request_extension(minutes);
  }
  std::pair<bool, std::int64_t> check_extension_status() override {
    return api.check_extension_status();
  }

  AgentAPIClient api;

 private:
  AgentConfig& config_;
  platform::ProcessRunner& processes_;
  platform::Clock& clock_;
  // The synchronisation's lines have always carried the configuration's name.
  logging::Logger logger_{"Config"};
};

// Builds the backend calls for a configuration and attaches them to it; what the agent does at
// start and what tests do to reach the backend.
PolicySync& connect_to_backend(AgentConfig& config, const platform::Platform& platform);

}  // namespace halvenor
