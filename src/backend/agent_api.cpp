/*
 * Sends the agent's JSON requests to the backend and reduces the answers to plain results. Each
 * client method builds its body and hands it to exchange(), which forms the URL and adds the
 * identification header on demand; make_request() then fills in the HTTP request. Status 200 alone
 * counts as success, and the calls that need the content unwrap it with read_envelope_data(). The
 * administrator password check needs no client and goes from make_request() straight to the HTTP
 * client. Nothing from an answer is stored here; the caller keeps what it needs.
 */
#include "backend/agent_api.h"

#include "base/text.h"
#include "base/time_text.h"
#include "config/agent_rules.h"
#include "platform/environment.h"

namespace halvenor {

namespace {

// Request bodies are one line of JSON with every non-ASCII character escaped.
std::string body_text(const Json& body) {
  return to_json_text(body, JsonStyle::payload());
}

// Content-Type and body are set only when a body is given, so the GET calls, which pass nullopt,
// carry neither.
platform::HttpRequest make_request(const std::string& method, const std::string& url,
                                   std::vector<std::pair<std::string, std::string>> headers,
                                   const std::optional<Json>& body) {
  platform::HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body_text(*body);
  }
  // Both senders come through here, so the password check has the same 10-second limit as the
  // client's calls.
  request.timeout_seconds = AgentAPIClient::TIMEOUT_SECONDS;
  return request;
}

}  // namespace

Result<Json> read_envelope_data(const std::string& body) {
  auto parsed = parse_json_text(body);
  if (!parsed) {
    return parsed;
  }
  const Json& envelope = parsed.value();
  if (!envelope.is_object()) {
    return Result<Json>::failure("the answer is not a JSON object");
  }
  const auto data = envelope.find("data");
  // Null counts as missing: {} and {"data":null} both give an empty object, while {"data":[]}
  // fails below.
  if (data == envelope.end() || data->is_null()) {
    return Result<Json>::success(Json::object());
  }
  if (!data->is_object()) {
    return Result<Json>::failure("the answer's data is not a JSON object");
  }
  // Copied out, because the iterator points into the parsed envelope, which ends with this
  // function.
  return Result<Json>::success(*data);
}

AgentAPIClient::AgentAPIClient(ApiView view, const platform::Platform& platform)
    : view_(std::move(view)), platform_(platform) {}

std::vector<std::pair<std::string, std::string>> AgentAPIClient::_headers() const {
  std::vector<std::pair<std::string, std::string>> headers;
  // An unknown identifier sends no header at all rather than one with an empty value.
  if (const std::string& id = view_.hardware_id; !id.empty()) {
    headers.emplace_back("X-Hardware-ID", id);
  }
  return headers;
}

// The base address is asked for on each call, so a changed configuration takes effect with the
// next request.
Result<platform::HttpResponse> AgentAPIClient::exchange(const std::string& method,
                                                        const std::string& path,
                                                        const std::optional<Json>& body,
                                                        bool identify) {
  // The path is appended as it is: no slash is added or removed.
  const std::string url = view_.backend_url() + path;
  return platform_.http.send(make_request(
      method, url, identify ? _headers() : std::vector<std::pair<std::string, std::string>>{},
      body));
}

std::optional<std::string> AgentAPIClient::register_device(const std::string& device_name,
                                                           const std::string& hardware_id,
                                                           const std::string& target_username) {
  // Both checks come before any traffic, so a call that lacks an address or identifier fails
  // without a request.
  if (view_.backend_url().empty()) {
    logger_.error("Backend URL required for registration");
    return std::nullopt;
  }
  if (hardware_id.empty()) {
    logger_.error("Hardware ID not available");
    return std::nullopt;
  }
  Json body = Json::object();
  body["device_name"] = device_name.empty() ? platform::host_name() : device_name;
  body["hardware_id"] = hardware_id;
  body["target_username"] = target_username;
  // The identifier travels in the body, taken from the argument, so the header built from view_ is
  // left out.
  const auto answer = exchange("POST", "/api/agent/register", body, /*identify=*/false);
  if (!answer) {
    logger_.error("Network error during registration: " + log_excerpt(answer.error()));
    return std::nullopt;
  }
  if (answer.value().status != 200) {
    logger_.error("Registration failed: HTTP " + std::to_string(answer.value().status));
    return std::nullopt;
  }
  const auto data = read_envelope_data(answer.value().body);
  if (!data) {
    logger_.error("Network error during registration: " + log_excerpt(data.error()));
    return std::nullopt;
  }
  std::string device_id;
  // A missing device_id leaves the text empty and still counts as registered; a value of another
  // type, null included, is a failure.
  if (const auto it = data.value().find("device_id"); it != data.value().end()) {
    if (!it->is_string()) {
      logger_.error("Registration failed: the answer's device_id is not a string");
      return std::nullopt;
    }
    device_id = it->get<std::string>();
  }
  logger_.info("Device registered: " + log_excerpt(device_id));
  return device_id;
}

std::optional<Json> AgentAPIClient::fetch_policy() {
  const auto answer = exchange("GET", "/api/agent/policy", std::nullopt, /*identify=*/true);
  if (!answer) {
    logger_.warning("Network error fetching policy: " + log_excerpt(answer.error()));
    return std::nullopt;
  }
  if (answer.value().status != 200) {
    logger_.warning("Failed to fetch policy: HTTP " + std::to_string(answer.value().status));
    return std::nullopt;
  }
  // Not const, so that the policy object can be moved out at the end instead of copied.
  auto data = read_envelope_data(answer.value().body);
  if (!data) {
    logger_.warning("Network error fetching policy: " + log_excerpt(data.error()));
    return std::nullopt;
  }
  return std::move(data).value();
}

bool AgentAPIClient::report_usage(double total_minutes) {
  // One clock reading serves both fields, so the day and the timestamp describe the same instant
  // even around a day change.
  const auto now = platform_.clock.utc_now();
  Json body = Json::object();
  body["date"] = service_day(now);
  body["total_minutes"] = total_minutes;
  body["client_timestamp"] = format_utc_instant(now);
  const auto answer = exchange("POST", "/api/agent/usage/report", body, true);
  // The answer's body is not read, and another success code such as 204 still gives false.
  return answer && answer.value().status == 200;
}

bool AgentAPIClient::send_heartbeat() {
  Json body = Json::object();
  body["client_time"] = format_utc_instant(platform_.clock.utc_now());
  // Held in a local so that the name tested is the name sent, even if the configuration changes in
  // between. Without a name the field is left out.
  if (const std::string user = view_.target_username(); !user.empty()) {
    body["target_username"] = user;
  }
  const auto answer = exchange("POST", "/api/agent/heartbeat", body, true);
  return answer && answer.value().status == 200;
}

bool AgentAPIClient::report_abnormal(const std::string& event_type, const Json& detail) {
  Json body = Json::object();
  body["event_type"] = event_type;
  // Sent as a string of JSON text, not as a nested object: the backend has to parse detail a
  // second time.
  body["detail"] = to_json_text(detail, JsonStyle::detail());
  const auto answer = exchange("POST", "/api/agent/abnormal/report", body, true);
  return answer && answer.value().status == 200;
}

Result<void> AgentAPIClient::request_extension(std::int64_t minutes) {
  Json body = Json::object();
  body["requested_minutes"] = minutes;
  const auto answer = exchange("POST", "/api/agent/extension/request", body, true);
  if (!answer) {
    // Nothing is logged here; the reason goes back to the caller, for example "HTTP 503" for that
    // status.
    return Result<void>::failure(log_excerpt(answer.error()));
  }
  if (answer.value().status != 200) {
    return Result<void>::failure("HTTP " + std::to_string(answer.value().status));
  }
  return Result<void>::success();
}

std::pair<bool, std::int64_t> AgentAPIClient::check_extension_status() {
  const auto answer = exchange("GET", "/api/agent/extension/status", std::nullopt, true);
  // Failures leave no log line and look the same as a request not yet approved, so
  // ExtensionManager simply asks again on its next pass.
  if (!answer || answer.value().status != 200) {
    return {false, 0};
  }
  const auto data = read_envelope_data(answer.value().body);
  if (!data) {
    return {false, 0};
  }
  const auto approved = data.value().find("approved");
  if (approved == data.value().end() || !json_truth_value(*approved)) {
    return {false, 0};
  }
  // Approval stands even without a usable number: a missing approved_minutes, or one
  // to_whole_number() cannot convert, gives (true, 0), which ends the polling with zero minutes.
  std::int64_t minutes = 0;
  if (const auto it = data.value().find("approved_minutes"); it != data.value().end()) {
    minutes = to_whole_number(*it).value_or(0);
  }
  return {true, minutes};
}

bool verify_admin_password(const std::string& backend_url, platform::HttpClient& http,
                           const std::string& password) {
  // An empty address or password is refused without asking the backend.
  if (backend_url.empty() || password.empty()) {
    return false;
  }
  Json body = Json::object();
  body["username"] = "admin";
  body["password"] = password;
  const auto answer = http.send(make_request("POST", backend_url + "/api/auth/login", {}, body));
  // An unreachable backend and a refused password both give false; only the first leaves a log
  // line.
  if (!answer) {
    logging::Logger("Tray").warning("Password verify failed: " + log_excerpt(answer.error()));
    return false;
  }
  return answer.value().status == 200;
}

}  // namespace halvenor
