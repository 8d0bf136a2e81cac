/*
 * Gives the agent's tests two interchangeable backends behind one interface: a double with
 * prepared HTTP answers, and a running server with its storage. A test sets the day's limit, usage
 * and grants through decide(), points the agent at url() and then asks what arrived. The double
 * reads that from the request bodies it recorded, the server backend from what the server stored.
 * Both start from the same enforced() policy, so an expectation about limits holds for either.
 */
#include "server/agent_backend.h"

#include <algorithm>

#include "policy_rules.h"

namespace halvenor::testing {

namespace {

const std::string kRegister = "/api/agent/register";
const std::string kPolicy = "/api/agent/policy";

// The double says what the server would: its policy answer is built by the server's own rules
// from the same decision, so only the transport and the agent's reading are under test.
class DoubleBackend final : public AgentBackend {
 public:
  // Prepares the answers that do not depend on a test's numbers. The policy answer is set by
  // decide() and the login answer by expect_login(), so a test that needs them calls those first.
  DoubleBackend() {
    double_.answer("POST", kRegister, {200, R"({"code": 0, "data": {"device_id": "dev-1"}})"});
    for (const char* path : {"/api/agent/usage/report", "/api/agent/heartbeat",
                             "/api/agent/abnormal/report", "/api/agent/extension/request"}) {
      double_.answer("POST", path, {200, R"({"code": 0, "data": {}})"});
    }
    double_.answer("GET", "/api/agent/extension/status",
                   {200, R"({"code": 0, "data": {"approved": false, "approved_minutes": 0}})"});
  }

  std::string url() const override { return double_.url(); }
  UtcTime now() const override { return friday_evening(); }

  // The three inputs are kept because a later approval has to rebuild the whole policy answer with
  // only the grant changed.
  void decide(int limit, double used, int granted) override {
    limit_ = limit;
    used_ = used;
    granted_ = granted;
    server::DevicePolicy policy = enforced(limit);
    const server::ServiceClock clock = server::service_clock(now());
    const Json data = server::policy_answer(policy, clock, "xiaoming",
                                            server::decide_day(policy, clock, used, granted));
    double_.answer("GET", kPolicy, {200, Json{{"code", 0}, {"data", data}}.dump()});
  }
  // Changes two answers, since the agent can learn of a grant from either. After decide(120, 118,
  // 0), approving 30 minutes repeats it as decide(120, 118, 30).
  void approve_latest_extension(int minutes) override {
    double_.answer(
        "GET", "/api/agent/extension/status",
        {200,
         Json{{"code", 0}, {"data", {{"approved", true}, {"approved_minutes", minutes}}}}.dump()});
    // As the server does: the grant shows in the day's policy too.
    decide(limit_, used_, granted_ + minutes);
  }
  void expect_login(bool accepted) override {
    double_.answer("POST", "/api/auth/login", {accepted ? 200 : 401, "{}"});
  }

  std::optional<double> usage_today() override {
    const auto reports = double_.requests_to("/api/agent/usage/report");
    if (reports.empty()) {
      return std::nullopt;
    }
    // Each report carries a total, so the last one counts and nothing is summed: reports of 5 and
    // then 12 give 12. No report at all gives nothing, which differs from a reported 0.
    return Json::parse(reports.back().body)["total_minutes"].get<double>();
  }
  std::optional<std::string> heartbeat_user() override {
    const auto beats = double_.requests_to("/api/agent/heartbeat");
    if (beats.empty()) {
      return std::nullopt;
    }
    const Json body = Json::parse(beats.back().body);
    // A heartbeat without the field gives an empty name; nothing is returned only when no
    // heartbeat came.
    return body.value("target_username", std::string());
  }
  std::vector<std::string> abnormal_details() override {
    std::vector<std::string> details;
    for (const auto& request : double_.requests_to("/api/agent/abnormal/report")) {
      details.push_back(Json::parse(request.body)["detail"].get<std::string>());
    }
    return details;
  }
  std::vector<int> extension_requests() override {
    std::vector<int> asked;
    for (const auto& request : double_.requests_to("/api/agent/extension/request")) {
      asked.push_back(Json::parse(request.body)["requested_minutes"].get<int>());
    }
    return asked;
  }

  // Public and static because the server backend stores this same policy. With dry_run off and
  // every period open, only the daily limit and the grants can restrict the day.
  static server::DevicePolicy enforced(int limit) {
    server::DevicePolicy policy;
    policy.daily_limit = limit;
    policy.dry_run = false;
    for (server::Period& period : policy.periods) {
      period = {"00:00", "00:00"};  // the whole day
    }
    return policy;
  }

 private:
  BackendDouble double_;
  // These values apply when an approval comes before any decide(): approving 30 then answers as
  // decide(120, 0, 30).
  int limit_ = 120;
  double used_ = 0;
  int granted_ = 0;
};

// Works on the real server's state: decide() writes to its storage directly, while an approval
// goes through its HTTP interface. Days are derived from the server's own clock, so usage written
// by decide() is found by usage_today() while that clock stays on the same day.
class ServerBackend final : public AgentBackend {
 public:
  std::string url() const override { return server_.url(); }
  UtcTime now() const override { return server_.now; }

  void decide(int limit, double used, int granted) override {
    const std::string id = device_id();
    server_.storage().set_policy(id, DoubleBackend::enforced(limit));
    const std::string day = server::service_clock(now()).day;
    server_.storage().record_usage(id, day, used);
    // A grant exists in storage only as an approved request, so one is added and approved at once.
    // With 0 granted, no request is made.
    if (granted > 0) {
      const auto request = server_.storage().add_extension_request(id, day, granted, 0);
      server_.storage().decide_extension(request, server::ExtensionStatus::approved, granted, 0);
    }
  }
  // A failed ASSERT returns from this method only, and the calling test goes on unless it checks
  // for the failure itself.
  void approve_latest_extension(int minutes) override {
    const auto pending =
        server_.storage().extension_requests(server::ExtensionStatus::pending, device_id(), 1);
    ASSERT_EQ(pending.size(), 1U) << "no pending request to approve";
    // As the parent does it: signed in on the page, with its token.
    Client parent(server_.port());
    ASSERT_EQ(parent.sign_in().status, 200);
    const Answer approved =
        parent.post("/api/parent/extensions/" + std::to_string(pending[0].id) + "/approve",
                    Json{{"minutes", minutes}}.dump(), parent.csrf());
    ASSERT_EQ(approved.status, 200) << approved.text;
  }
  // Nothing to prepare: the running server judges a login itself.
  void expect_login(bool) override {}

  std::optional<double> usage_today() override {
    const std::string day = server::service_clock(now()).day;
    // The range starts and ends on the same day, so the first entry is that day's usage.
    const auto used = server_.storage().usage_between(device_id(), day, day);
    if (used.empty()) {
      return std::nullopt;
    }
    return used.begin()->second;
  }
  std::optional<std::string> heartbeat_user() override {
    // Looks the device up instead of calling device_id(), which would register it: asking about a
    // heartbeat must not create the device.
    const auto device = server_.storage().device_by_hardware_id(FAKE_HARDWARE_ID);
    if (!device || !device->last_heartbeat_at) {
      return std::nullopt;
    }
    return device->target_username;
  }
  std::vector<std::string> abnormal_details() override {
    std::vector<std::string> details;
    for (const auto& event : server_.storage().abnormal_events(100)) {
      details.push_back(event.detail);
    }
    // Reversed so that both backends list details in the same order, and a test can compare one
    // expected list with either.
    std::reverse(details.begin(), details.end());
    return details;
  }
  std::vector<int> extension_requests() override {
    std::vector<int> asked;
    for (const auto& request :
         server_.storage().extension_requests(std::nullopt, device_id(), 100)) {
      asked.push_back(request.requested_minutes);
    }
    std::reverse(asked.begin(), asked.end());
    return asked;
  }

 private:
  // The fake device, registered with the server as the agent would register it (the agent's
  // own registration then finds it).
  std::string device_id() {
    // Called anew by each method that needs the id, so registering the same hardware id again must
    // return the same device.
    return server_.storage()
        .register_device(FAKE_HARDWARE_ID, "KIDS-PC", "", "dev-server", 0)
        .device_id;
  }

  RunningServer server_;
};

}  // namespace

// Any kind other than server gets the double.
std::unique_ptr<AgentBackend> make_agent_backend(BackendKind kind) {
  if (kind == BackendKind::server) {
    return std::make_unique<ServerBackend>();
  }
  return std::make_unique<DoubleBackend>();
}

}  // namespace halvenor::testing
