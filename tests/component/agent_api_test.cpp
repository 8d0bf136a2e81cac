/*
 * Drives the agent's HTTP calls against a scripted backend double and checks the requests that
 * arrive as well as what the caller gets back. The fixture ties an AgentConfig to the backend
 * through connect_to_backend: registration and policy fetch are called on sync->api, while
 * reports, heartbeats and extension calls go through the config and reach the same double. A test
 * scripts an answer for a method and path, makes the call, then reads the return value, the
 * recorded requests and the captured log. Several bodies are compared as raw text, so member
 * order, spacing and escapes are pinned too.
 */
#include "backend/agent_api.h"

#include <gtest/gtest.h>

#include "backend/policy_sync.h"
#include "base/time_text.h"
#include "config/agent_config.h"
#include "platform/environment.h"
#include "support/backend_double.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_access.h"

namespace halvenor {
namespace {

using testing::at;

using namespace std::chrono;
using testing::BackendDouble;
using testing::FakePlatform;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::ScriptedAnswer;
using testing::TempDir;

// Tests here share one scripted backend and one fake platform, so an expectation on the log or on
// the request count covers what happened since the start of the test or since the last clear.
class AgentApiTest : public ::testing::Test {
 protected:
  // The address comes from the running double, so it is set last, once the config exists. A call
  // made before that would have no address to go to.
  AgentApiTest() {
    platform.clock.set_utc(at(2025, 3, 1, 23, 30, 0, 250000));
    config = std::make_unique<AgentConfig>(platform.services, dir.path());
    sync = &connect_to_backend(*config, platform.services);
    config->backend_url.set(backend.url());
  }

  // Counts what has been recorded so far, so it has to be read before the test triggers a second
  // request. The size check is an EXPECT because ASSERT macros need a void function; the empty
  // RecordedRequest then lets the caller's comparisons fail instead of calling front() on an empty
  // vector.
  RecordedRequest only_request() {
    const auto requests = backend.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }
  // The body's members in the order they were sent.
  static std::vector<std::string> member_names(const RecordedRequest& request) {
    std::vector<std::string> names;
    // Kept in a named variable because items() refers back to the parsed value, which has to
    // outlive the loop. The order is meaningful because Json keeps members as they were written.
    const Json body = Json::parse(request.body);
    for (const auto& [key, value] : body.items()) {
      names.push_back(key);
    }
    return names;
  }

  // Members are destroyed in reverse order, so the config goes before the backend, the platform
  // services and the folder it was built on. Moving it further up would break that.
  TempDir dir;
  FakePlatform platform;
  LogCapture log;
  BackendDouble backend;
  std::unique_ptr<AgentConfig> config;
  // Borrowed from what connect_to_backend returned; the fixture does not delete it.
  PolicySync* sync = nullptr;
};

TEST_F(AgentApiTest, RegistrationSendsNameIdentifierAndUserWithoutTheHeader) {
  backend.answer("POST", "/api/agent/register", {200, R"({"data": {"device_id": "dev-7"}})"});
  EXPECT_EQ(sync->api.register_device("KIDS-PC", "hw-1", "小明"), "dev-7");
  const auto request = only_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/agent/register");
  // At registration the identifier travels in the body as hardware_id, so the header that later
  // calls carry is absent.
  EXPECT_FALSE(request.header("X-Hardware-ID").has_value());
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(member_names(request),
            (std::vector<std::string>{"device_name", "hardware_id", "target_username"}));
  EXPECT_EQ(
      request.body,
      R"({"device_name": "KIDS-PC", "hardware_id": "hw-1", "target_username": "\u5c0f\u660e"})");
  EXPECT_EQ(log.count("Device registered: dev-7"), 1);
}

TEST_F(AgentApiTest, RegistrationWithoutANameSendsTheHostName) {
  backend.answer("POST", "/api/agent/register", {200, R"({"data": {"device_id": "d"}})"});
  sync->api.register_device("", "hw-1", "");
  // Parsed rather than compared as text, since the host name differs between machines. The empty
  // user is still sent as "", unlike in a heartbeat, which leaves the member out.
  const auto body = Json::parse(only_request().body);
  EXPECT_EQ(body["device_name"], platform::host_name());
  EXPECT_EQ(body["target_username"], "");
}

TEST_F(AgentApiTest, RegistrationFailures) {
  // The result tells two outcomes apart: nullopt for a registration that failed, and "" for a 200
  // that held no device_id.
  struct Case {
    ScriptedAnswer answer;
    std::optional<std::string> result;
    std::string line;
  };
  // The 201 row carries a usable device_id and still fails, so the status is judged before the
  // body. "[1, 2]" and {"data": 5} are valid JSON of the wrong shape and end in the same log line
  // as text that does not parse.
  const std::vector<Case> cases = {
      {{201, R"({"data": {"device_id": "d"}})"},
       std::nullopt,
       "[ERROR] API: Registration failed: HTTP 201"},
      {{500, "oops"}, std::nullopt, "[ERROR] API: Registration failed: HTTP 500"},
      {{200, "not json"}, std::nullopt, "[ERROR] API: Network error during registration: "},
      {{200, "[1, 2]"}, std::nullopt, "[ERROR] API: Network error during registration: "},
      {{200, R"({"data": 5})"}, std::nullopt, "[ERROR] API: Network error during registration: "},
      // An empty identifier is handed back; the caller treats it as a failure.
      {{200, R"({"ok": true})"}, "", "[INFO] API: Device registered: "},
  };
  for (const auto& c : cases) {
    // Without this, a line logged by an earlier row could satisfy the check below, since several
    // rows expect the same text.
    log.clear();
    backend.answer("POST", "/api/agent/register", c.answer);
    EXPECT_EQ(sync->api.register_device("pc", "hw", "kid"), c.result) << c.answer.body;
    EXPECT_TRUE(log.contains(c.line)) << c.answer.status << " " << c.answer.body;
  }
}

TEST_F(AgentApiTest, RegistrationRefusesWithoutAddressOrIdentifierAndSendsNothing) {
  EXPECT_EQ(sync->api.register_device("pc", "", "kid"), std::nullopt);
  EXPECT_TRUE(log.contains("[ERROR] API: Hardware ID not available"));
  // Here the identifier is present and the address is not; the call above was the reverse. As no
  // call lacks both, the order of the two checks is left open.
  config->backend_url.set("");
  EXPECT_EQ(sync->api.register_device("pc", "hw", "kid"), std::nullopt);
  EXPECT_TRUE(log.contains("[ERROR] API: Backend URL required for registration"));
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AgentApiTest, PolicyFetchCarriesTheHardwareIdentifier) {
  backend.answer("GET", "/api/agent/policy",
                 {200, R"({"code": 0, "data": {"daily_limit": 90, "dry_run": false}})"});
  const auto policy = sync->api.fetch_policy();
  ASSERT_TRUE(policy.has_value());
  // The result is the answer's "data" member alone, so daily_limit sits at the top level and
  // "code" is gone.
  EXPECT_EQ((*policy)["daily_limit"], 90);
  const auto request = only_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/api/agent/policy");
  EXPECT_EQ(request.header("X-Hardware-ID"), testing::FAKE_HARDWARE_ID);
  EXPECT_EQ(request.body, "");
}

TEST_F(AgentApiTest, PolicyFetchResults) {
  // An empty object means the backend answered without settings, while nullopt means there was no
  // usable answer. The two must not be mixed up when a row is added.
  struct Case {
    ScriptedAnswer answer;
    std::optional<Json> result;
    std::string line;  // "" when nothing is logged
  };
  // A missing "data" counts as an empty policy, but "data" holding a list is an error. The last
  // row's filler is 2 << 20 = 2097152 characters, twice the 1048576 bytes allowed, inside
  // otherwise valid JSON, so size alone causes the refusal.
  const std::vector<Case> cases = {
      {{200, R"({"data": {}})"}, Json::object(), ""},
      {{200, R"({"message": "no data"})"}, Json::object(), ""},
      {{204, ""}, std::nullopt, "[WARNING] API: Failed to fetch policy: HTTP 204"},
      {{500, "{}"}, std::nullopt, "[WARNING] API: Failed to fetch policy: HTTP 500"},
      {{200, "<html>"}, std::nullopt, "[WARNING] API: Network error fetching policy: "},
      {{200, R"({"data": [1]})"}, std::nullopt, "[WARNING] API: Network error fetching policy: "},
      // A broken or hostile backend's huge answer is refused, not read into memory whole.
      {{200, R"({"data": {"daily_limit": 60, "filler": ")" + std::string(2 << 20, 'a') + R"("}})"},
       std::nullopt,
       "[WARNING] API: Network error fetching policy: the answer is larger than 1048576 bytes and "
       "was refused"},
  };
  for (const auto& c : cases) {
    log.clear();
    backend.answer("GET", "/api/agent/policy", c.answer);
    EXPECT_EQ(sync->api.fetch_policy(), c.result) << c.answer.body;
    if (c.line.empty()) {
      EXPECT_TRUE(log.records().empty()) << c.answer.body;
    } else {
      EXPECT_TRUE(log.contains(c.line)) << c.answer.status << " " << c.answer.body;
    }
  }
}

TEST_F(AgentApiTest, UsageReportCarriesTheServiceDayAndTheUnroundedMinutes) {
  backend.answer("POST", "/api/agent/usage/report", {200, "{}"});
  // The fixture's clock reads 23:30:00.25 UTC; eight hours more is 07:30 on 2 March, hence a date
  // one day ahead of the timestamp in the same body. The timestamp itself stays in UTC.
  EXPECT_TRUE(config->report_usage(12.5));
  const auto request = only_request();
  EXPECT_EQ(request.header("X-Hardware-ID"), testing::FAKE_HARDWARE_ID);
  // 23:30 UTC is already the next day in UTC+8.
  EXPECT_EQ(request.body, R"({"date": "2025-03-02", "total_minutes": 12.5, )"
                          R"("client_timestamp": "2025-03-01T23:30:00.250000+00:00"})");
}

TEST_F(AgentApiTest, HeartbeatFindsTheUserWhenNoneIsKnownAndSavesIt) {
  backend.answer("POST", "/api/agent/heartbeat", {200, "{}"});
  // From "pc\xiaoming\r\n" the part before the backslash and the line end must go, leaving
  // "xiaoming".
  platform.processes.answer("whoami", "pc\\xiaoming\r\n");
  // A whole second, so the timestamp has no fraction, where the fixture's default time would give
  // ".250000".
  platform.clock.set_utc(at(2025, 3, 1, 10, 4, 5));
  EXPECT_TRUE(config->send_heartbeat());
  EXPECT_EQ(only_request().body,
            R"({"client_time": "2025-03-01T10:04:05+00:00", "target_username": "xiaoming"})");
  EXPECT_EQ(config->target_username.get(), "xiaoming");
  // Read from disk because the value held in memory would look right even if saving had failed.
  EXPECT_EQ(Json::parse(testing::read_file(dir / "config.json"))["target_username"], "xiaoming");
}

TEST_F(AgentApiTest, HeartbeatWithoutAnyUserSendsTheTimeOnlyAndWritesNothing) {
  backend.answer("POST", "/api/agent/heartbeat", {200, "{}"});
  // No whoami answer is scripted, so no user can be found and the member is left out. The missing
  // config.json also shows that setting the address in the fixture does not write the file.
  EXPECT_TRUE(config->send_heartbeat());
  EXPECT_EQ(member_names(only_request()), std::vector<std::string>{"client_time"});
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

TEST_F(AgentApiTest, AbnormalReportSendsTheDetailAsOneLineOfText) {
  backend.answer("POST", "/api/agent/abnormal/report", {200, "{}"});
  Json detail = Json::object();
  detail["expected_time"] = "2025-03-01T10:00:00+00:00";
  detail["actual_time_diff"] = -600;
  detail["note"] = "时钟";
  EXPECT_TRUE(config->report_abnormal("time_tamper", detail));
  const auto request = only_request();
  const auto body = Json::parse(request.body);
  EXPECT_EQ(member_names(request), (std::vector<std::string>{"event_type", "detail"}));
  EXPECT_EQ(body["event_type"], "time_tamper");
  // The detail is JSON text inside a JSON string, so it is compared as a string. Parsing the body
  // undoes the outer escapes; the inner text holds 时钟 itself, since inner escapes would still be
  // visible here.
  EXPECT_EQ(
      body["detail"],
      R"({"expected_time": "2025-03-01T10:00:00+00:00", "actual_time_diff": -600, "note": "时钟"})");
}

TEST_F(AgentApiTest, ExtensionRequestAndStatus) {
  backend.answer("POST", "/api/agent/extension/request", {200, "{}"});
  EXPECT_TRUE(config->request_extension(15));
  EXPECT_EQ(only_request().body, R"({"requested_minutes": 15})");

  struct Case {
    ScriptedAnswer answer;
    std::pair<bool, std::int64_t> result;
  };
  // Approval goes by truthiness: 1 and "yes" count, "" and false do not. Minutes are passed on
  // only with an approval, so {"approved": false, "approved_minutes": 15} gives {false, 0}, and an
  // approval without minutes gives {true, 0}.
  const std::vector<Case> cases = {
      {{200, R"({"data": {"approved": true, "approved_minutes": 15}})"}, {true, 15}},
      {{200, R"({"data": {"approved": true}})"}, {true, 0}},
      {{200, R"({"data": {"approved": 1, "approved_minutes": 10}})"}, {true, 10}},
      {{200, R"({"data": {"approved": "yes", "approved_minutes": 5}})"}, {true, 5}},
      {{200, R"({"data": {"approved": "", "approved_minutes": 15}})"}, {false, 0}},
      {{200, R"({"data": {"approved": false, "approved_minutes": 15}})"}, {false, 0}},
      {{200, R"({"data": {}})"}, {false, 0}},
      {{200, "garbage"}, {false, 0}},
      {{200, R"({"data": "approved"})"}, {false, 0}},
      {{201, R"({"data": {"approved": true}})"}, {false, 0}},
  };
  for (const auto& c : cases) {
    backend.answer("GET", "/api/agent/extension/status", c.answer);
    EXPECT_EQ(config->check_extension_status(), c.result) << c.answer.body;
  }
  // Filtered by path because the extension request sent earlier is in the full list as well.
  const auto status_requests = backend.requests_to("/api/agent/extension/status");
  ASSERT_FALSE(status_requests.empty());
  EXPECT_EQ(status_requests[0].method, "GET");
  EXPECT_EQ(status_requests[0].header("X-Hardware-ID"), testing::FAKE_HARDWARE_ID);
}

TEST_F(AgentApiTest, OnlyStatus200IsSuccess) {
  platform.processes.answer("whoami", "pc\\kid\r\n");
  for (int status : {200, 201, 204, 400, 500}) {
    // Starting from zero in each round lets the count of 4 below show that a refused call is not
    // tried again.
    backend.clear_requests();
    for (const char* path : {"/api/agent/usage/report", "/api/agent/heartbeat",
                             "/api/agent/abnormal/report", "/api/agent/extension/request"}) {
      backend.answer("POST", path, {status, "{}"});
    }
    const bool expected = status == 200;
    EXPECT_EQ(config->report_usage(1.0), expected) << status;
    EXPECT_EQ(config->send_heartbeat(), expected) << status;
    EXPECT_EQ(config->report_abnormal("time_tamper", Json::object()), expected) << status;
    EXPECT_EQ(config->request_extension(15).ok(), expected) << status;
    EXPECT_EQ(backend.requests().size(), 4u);
  }
  EXPECT_TRUE(log.records().empty()) << "these calls log nothing";
}

// The overlay shows and logs why a request did not get through, so the failure names it.
TEST_F(AgentApiTest, FailedExtensionRequestSaysWhy) {
  backend.answer("POST", "/api/agent/extension/request", {503, "{}"});
  const Result<void> refused = config->request_extension(15);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "HTTP 503");

  backend.go_down();
  const Result<void> offline = config->request_extension(15);
  ASSERT_FALSE(offline.ok());
  EXPECT_FALSE(offline.error().empty());
  // A status reads "HTTP {code}"; a network failure names the network (WinHTTP's own name is fine).
  EXPECT_NE(offline.error().rfind("HTTP ", 0), 0u) << offline.error();

  // This second config was not passed to connect_to_backend. Its error differs from the network
  // failure above although the double is still down, so the lack of a backend is noticed first.
  AgentConfig detached(platform.services, dir.path());
  EXPECT_EQ(detached.request_extension(15).error(), "no backend is attached");
}

// A 200 whose answer is over the size bound is no delivery: the caller keeps the report or the
// heartbeat for a replay instead of counting it as sent.
TEST_F(AgentApiTest, AnAnswerOverTheSizeBoundIsNoSuccess) {
  platform.processes.answer("whoami", "pc\\kid\r\n");
  // (1 << 20) + 1 = 1048577 filler characters already exceed the bound before the JSON around them
  // is counted.
  const std::string huge = R"({"filler": ")" + std::string((1 << 20) + 1, 'a') + R"("})";
  for (const char* path : {"/api/agent/usage/report", "/api/agent/heartbeat",
                           "/api/agent/abnormal/report", "/api/agent/extension/request"}) {
    backend.answer("POST", path, {200, huge});
  }
  EXPECT_FALSE(config->report_usage(1.0));
  EXPECT_FALSE(config->send_heartbeat());
  EXPECT_FALSE(config->report_abnormal("time_tamper", Json::object()));
  EXPECT_FALSE(config->request_extension(15));
  // The four requests did arrive, so the failures above come from reading the answers and not from
  // sending.
  EXPECT_EQ(backend.requests().size(), 4u);
}

TEST_F(AgentApiTest, UnreachableOrMissingAddressFailsEveryCall) {
  backend.go_down();
  EXPECT_FALSE(config->report_usage(1.0));
  EXPECT_FALSE(config->send_heartbeat());
  EXPECT_EQ(sync->api.fetch_policy(), std::nullopt);
  EXPECT_TRUE(log.contains("[WARNING] API: Network error fetching policy: "));
  EXPECT_EQ(sync->api.register_device("pc", "hw", ""), std::nullopt);
  EXPECT_TRUE(log.contains("[ERROR] API: Network error during registration: "));
  // The double has to be up again for the second half: a request sent despite the empty address
  // would now be recorded, and the final check would catch it.
  backend.come_back();

  config->backend_url.set("");
  EXPECT_FALSE(config->report_usage(1.0));
  EXPECT_EQ(sync->api.fetch_policy(), std::nullopt);
  EXPECT_EQ(config->check_extension_status(), (std::pair<bool, std::int64_t>{false, 0}));
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(AgentApiTest, TrailingSlashInTheAddressIsKept) {
  // The address and the path are joined as they stand, so a trailing slash plus
  // "/api/agent/policy" gives two slashes, and the answer is scripted for that path.
  config->backend_url.set(backend.url() + "/");
  backend.answer("GET", "//api/agent/policy", {200, R"({"data": {"dry_run": true}})"});
  EXPECT_TRUE(sync->api.fetch_policy().has_value());
  EXPECT_EQ(only_request().path, "//api/agent/policy");
}

TEST(AgentApiWithoutHardwareIdTest, NoHeaderAnywhere) {
  TempDir dir;
  FakePlatform platform;
  // Emptied before the config is built, so no identifier can have been picked up earlier. This is
  // why the test does without the fixture, which builds its config in the constructor.
  platform.hardware_id.set_methods({});
  LogCapture log;
  BackendDouble backend;
  AgentConfig config(platform.services, dir.path());
  PolicySync& sync = connect_to_backend(config, platform.services);
  // If an identifier were found after all, the checks below would be testing the wrong situation,
  // so the test stops here.
  ASSERT_EQ(config.hardware_id(), "");
  config.backend_url.set(backend.url());
  EXPECT_TRUE(testing::access(sync.api)._headers().empty());
  backend.answer("GET", "/api/agent/policy", {200, R"({"data": {}})"});
  sync.api.fetch_policy();
  config.report_usage(3.0);
  config.send_heartbeat();
  for (const auto& request : backend.requests()) {
    EXPECT_FALSE(request.header("X-Hardware-ID").has_value()) << request.path;
  }
  // Guards the loop above, which would pass with nothing recorded. Usage and heartbeat have no
  // scripted answer; they matter here just for the requests they send.
  EXPECT_EQ(backend.requests().size(), 3u);
}

TEST(AdminLoginTest, SendsAdminAndThePasswordAndNeverLogsIt) {
  LogCapture log;
  BackendDouble backend;
  auto http = platform::make_http_client();
  backend.answer("POST", "/api/auth/login", {200, R"({"token": "t"})"});
  EXPECT_TRUE(verify_admin_password(backend.url(), *http, "s3cret 密码"));
  const auto requests = backend.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("X-Hardware-ID").has_value());
  // The password's 密 (U+5BC6) and 码 (U+7801) are escaped in the body.
  EXPECT_EQ(requests[0].body, R"({"username": "admin", "password": "s3cret \u5bc6\u7801"})");

  backend.answer("POST", "/api/auth/login", {401, "{}"});
  EXPECT_FALSE(verify_admin_password(backend.url(), *http, "wrong"));
  EXPECT_FALSE(verify_admin_password(backend.url(), *http, ""));
  EXPECT_FALSE(verify_admin_password("", *http, "s3cret"));
  // The two are the accepted password and "wrong"; the empty password and the empty address end
  // before the network. A 401 is an ordinary refusal and leaves no log line.
  EXPECT_EQ(backend.requests().size(), 2u) << "no request without address or password";
  EXPECT_TRUE(log.records().empty());

  backend.go_down();
  EXPECT_FALSE(verify_admin_password(backend.url(), *http, "s3cret 密码"));
  EXPECT_TRUE(log.contains("[WARNING] Tray: Password verify failed: "));
  // Searches for the ASCII part, which would show up whether or not the rest had been escaped.
  EXPECT_FALSE(log.contains("s3cret"));
}

}  // namespace
}  // namespace halvenor
