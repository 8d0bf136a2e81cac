#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text.h"
#include "base/logging.h"
#include "base/result.h"
#include "base/test_access.h"
#include "platform/platform.h"

namespace halvenor {

// What the client reads of the configuration, and nothing more: where the backend is, the
// machine's identifier and whose use is counted. The two texts are asked afresh on every call,
// since the configuration can change them while the agent runs.
struct ApiView {
  std::function<std::string()> backend_url;
  std::string hardware_id;  // found once, when the configuration is built
  std::function<std::string()> target_username;
};

// The agent's wire protocol with its backend. Every call makes at most one request on the
// calling thread and turns every failure into its failure result; nothing is retried here.
class AgentAPIClient {
 public:
  static constexpr double TIMEOUT_SECONDS = 10.0;

  AgentAPIClient(ApiView view, const platform::Platform& platform);

  // The new device identifier (possibly empty), or nothing.
  std::optional<std::string> register_device(const std::string& device_name,
                                             const std::string& hardware_id,
                                             const std::string& target_username);
  // The policy object (empty when the backend sent none), or nothing.
  std::optional<Json> fetch_policy();
  bool report_usage(double total_minutes);
  // Names the target user when one is known.
  bool send_heartbeat();
  bool report_abnormal(const std::string& event_type, const Json& detail);
  // Success when the backend accepted the request; otherwise why not (the network's error text
  // or the answer's status), for the caller to show or log.
  Result<void> request_extension(std::int64_t minutes);
  // (approved, minutes); (false, 0) on any failure.
  std::pair<bool, std::int64_t> check_extension_status();

 private:
  friend struct TestAccess<AgentAPIClient>;

  // The identification header, when the hardware identifier is known.
  std::vector<std::pair<std::string, std::string>> _headers() const;
  Result<platform::HttpResponse> exchange(const std::string& method, const std::string& path,
                                          const std::optional<Json>& body, bool identify);

  ApiView view_;
  platform::Platform platform_;
  logging::Logger logger_{"API"};
};

// The envelope of a 200 answer: its `data` object (empty when missing). A failure when the body
// is not a JSON object or `data` is not an object.
Result<Json> read_envelope_data(const std::string& body);

// The administrator login check behind the tray's password prompt: true exactly when the
// backend accepts the password for "admin". The password is never logged.
bool verify_admin_password(const std::string& backend_url, platform::HttpClient& http,
                           const std::string& password);

}  // namespace halvenor
