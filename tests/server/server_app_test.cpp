// The server over HTTP: the agent's protocol, the administrator login, the parent's session and
// its changes, bad input, and the release folder.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/server_fixture.h"

namespace halvenor::testing {
namespace {

using namespace std::chrono_literals;

// Drives a running server through real HTTP requests and checks the status, the JSON and what ends
// up in storage. A device is registered and then speaks with its hardware identifier, while the
// parent's calls need a sign-in first, whose cookie and CSRF token the client keeps for later
// requests. Time is the server's own `now`, which tests push forward to cross midnight, let a wait
// run out or end a session without sleeping. Some tests also read or write the storage directly,
// to set up a policy or to prove that a refused request left no trace. The release folder tests
// build a temporary directory and start their server on it.
class ServerAppTest : public ::testing::Test {
 protected:
  // A registered device whose day runs from 17:00 to 21:00 every day, limit 60, enforcing.
  std::string enforcing_device(const std::string& hardware_id = "hw-1") {
    // Registration goes over HTTP, but the policy is written straight to storage, so a test gets
    // an enforcing device without signing in as the parent. Fields not set here keep the defaults
    // of DevicePolicy.
    const std::string id = client.register_device(hardware_id);
    server::DevicePolicy policy;
    policy.daily_limit = 60;
    policy.dry_run = false;
    server.storage().set_policy(id, policy);
    return id;
  }
  // A refused request is recorded as a failure with the server's text, and the caller gets a null
  // Json in place of the policy.
  Json policy_of(const std::string& hardware_id) {
    const Answer answer = client.agent_get(hardware_id, "/api/agent/policy");
    EXPECT_EQ(answer.status, 200) << answer.text;
    return answer.status == 200 ? answer.data() : Json();
  }
  // `minutes` is the day's running total, not an increment: 20 followed by 59.5 means 59.5 minutes
  // used. The client timestamp stays the same even when a test has moved `server.now`.
  Answer report(const std::string& hardware_id, const std::string& day, double minutes) {
    return client.agent_post(hardware_id, "/api/agent/usage/report",
                             Json{{"date", day},
                                  {"total_minutes", minutes},
                                  {"client_timestamp", "2026-12-18T10:00:00+00:00"}}
                                 .dump());
  }

  RunningServer server;
  // Must stay below `server`: members are initialized in order of declaration, and the port is
  // known only once the server exists. GoogleTest builds a new fixture for each test, so devices,
  // sessions and the clock do not carry over.
  Client client{server.port()};
};

TEST_F(ServerAppTest, ADeviceRegistersOnceAndAnUnknownOneIsRefused) {
  const std::string first = client.register_device("hw-1");
  // rfind with position 0 can match only at the very start, so this is a prefix check.
  EXPECT_EQ(first.rfind("dev-", 0), 0U) << first;
  EXPECT_EQ(client.register_device("hw-1"), first) << "registered again: the same device";
  EXPECT_NE(client.register_device("hw-2"), first);

  // An empty identifier gets the same answer as one never registered, so it cannot stand for a
  // device by accident.
  for (const std::string& hardware_id : {std::string("hw-unknown"), std::string()}) {
    const Answer answer = client.agent_get(hardware_id, "/api/agent/policy");
    EXPECT_EQ(answer.status, 401) << hardware_id;
    EXPECT_EQ(answer.error(), "unknown device");
  }
}

TEST_F(ServerAppTest, ANewDeviceOnlyLogsUntilTheParentSaysOtherwise) {
  // No policy is set here, so the values below are what registration alone gives. With no usage
  // reported, the remaining minutes equal the whole limit of 120.
  client.register_device("hw-1");
  const Json policy = policy_of("hw-1");
  EXPECT_EQ(policy["dry_run"], true);
  EXPECT_EQ(policy["daily_limit"], 120);
  EXPECT_EQ(policy["remaining_minutes"], 120);
  EXPECT_EQ(policy["is_over_limit"], false);
  EXPECT_EQ(policy["is_in_allowed_period"], true) << "18:00 lies in the default 17:00–21:00";
  EXPECT_EQ(policy["max_pause_minutes"], 30);
  EXPECT_EQ(policy["pause_limit_per_day"], 3);
  EXPECT_EQ(policy["target_username"], "xiaoming");
  EXPECT_EQ(policy["temp_extension_minutes"], 0);
}

TEST_F(ServerAppTest, ReportedUsageBringsTheDayToItsLimitAndLateReportsNeverLowerIt) {
  enforcing_device();
  ASSERT_EQ(report("hw-1", "2026-12-18", 20).status, 200);
  EXPECT_EQ(policy_of("hw-1")["remaining_minutes"], 40);
  // The replay delivers an older total late, and the same total twice.
  ASSERT_EQ(report("hw-1", "2026-12-18", 10).status, 200);
  // The day keeps its highest total: after 20, 10 and 20 again it still stands at 20, leaving 60 -
  // 20 = 40. Adding the reports up would give 50 used, and taking the latest would have let the 10
  // lower it.
  ASSERT_EQ(report("hw-1", "2026-12-18", 20).status, 200);
  EXPECT_EQ(policy_of("hw-1")["remaining_minutes"], 40);
  ASSERT_EQ(report("hw-1", "2026-12-18", 59.5).status, 200);
  EXPECT_EQ(policy_of("hw-1")["remaining_minutes"], 0.5);
  EXPECT_EQ(policy_of("hw-1")["is_over_limit"], false);
  // Reaching the limit already counts as over it: 59.5 of 60 leaves half a minute and is not over,
  // 60 of 60 is.
  ASSERT_EQ(report("hw-1", "2026-12-18", 60).status, 200);
  const Json over = policy_of("hw-1");
  EXPECT_EQ(over["is_over_limit"], true);
  EXPECT_EQ(over["remaining_minutes"], 0);
  // Yesterday's report does not count today; the service day turns at 16:00 UTC.
  ASSERT_EQ(report("hw-1", "2026-12-17", 500).status, 200);
  // 16:00 UTC is midnight at UTC+8, so the service day becomes 2026-12-19. Neither the 60 minutes
  // of the 18th nor the 500 of the 17th counts for it, and the full 60 are back.
  server.now = *parse_iso_instant("2026-12-18T16:00:00+00:00");
  EXPECT_EQ(policy_of("hw-1")["remaining_minutes"], 60);
  EXPECT_EQ(policy_of("hw-1")["is_in_allowed_period"], false) << "midnight";
}

TEST_F(ServerAppTest, AnExtensionApprovedByTheParentShowsInTheStatusAndThePolicy) {
  enforcing_device();
  report("hw-1", "2026-12-18", 60);
  // The test stops here unless the day is used up, since the later check that the device is no
  // longer over its limit proves something only if it was over before the approval.
  ASSERT_TRUE(policy_of("hw-1")["is_over_limit"].get<bool>());

  const Answer asked =
      client.agent_post("hw-1", "/api/agent/extension/request", R"({"requested_minutes": 15})");
  ASSERT_EQ(asked.status, 200) << asked.text;
  Answer status = client.agent_get("hw-1", "/api/agent/extension/status");
  EXPECT_EQ(status.data()["approved"], false);
  EXPECT_EQ(status.data()["status"], "pending");

  // The overview and the approval below need this session; the sign-in also supplies the token
  // that `client.csrf()` sends.
  ASSERT_EQ(client.sign_in().status, 200);
  const Answer overview = client.get("/api/parent/overview");
  ASSERT_EQ(overview.data()["pending"].size(), 1U);
  const auto id = overview.data()["pending"][0]["id"].get<std::int64_t>();
  EXPECT_EQ(overview.data()["pending"][0]["requested_minutes"], 15);
  EXPECT_EQ(overview.data()["pending"][0]["device_name"], "KIDS-PC");

  const std::string approve = "/api/parent/extensions/" + std::to_string(id) + "/approve";
  // The parent grants 20 where 15 were asked for, so the checks below can tell the approved number
  // from the requested one. With 60 used, the day has 60 + 20 - 60 = 20 minutes left.
  ASSERT_EQ(client.post(approve, R"({"minutes": 20})", client.csrf()).status, 200);
  status = client.agent_get("hw-1", "/api/agent/extension/status");
  EXPECT_EQ(status.data()["approved"], true);
  EXPECT_EQ(status.data()["approved_minutes"], 20);
  const Json policy = policy_of("hw-1");
  EXPECT_EQ(policy["temp_extension_minutes"], 20);
  EXPECT_EQ(policy["is_over_limit"], false);
  EXPECT_EQ(policy["remaining_minutes"], 20);

  // A decided request cannot be decided again, so a repeated click does not grant another 20
  // minutes. An identifier that does not exist is told apart from this with 404.
  const Answer twice = client.post(approve, R"({"minutes": 20})", client.csrf());
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.error(), "the request was decided already");
  EXPECT_EQ(client.post("/api/parent/extensions/424242/deny", "{}", client.csrf()).status, 404);

  // A denied request grants nothing, and the status says so.
  client.agent_post("hw-1", "/api/agent/extension/request", R"({"requested_minutes": 15})");
  // The first request is decided and has left the pending list, so entry 0 is the new one.
  // `second` stays a Json number, and dump() writes its digits for the path.
  const auto second = client.get("/api/parent/overview").data()["pending"][0]["id"];
  ASSERT_EQ(
      client.post("/api/parent/extensions/" + second.dump() + "/deny", "{}", client.csrf()).status,
      200);
  // The status follows the newest request: it says denied although the earlier one was approved.
  status = client.agent_get("hw-1", "/api/agent/extension/status");
  EXPECT_EQ(status.data()["approved"], false);
  EXPECT_EQ(status.data()["status"], "denied");
  // Still 20: neither the repeated approval nor the denial changed what was granted.
  EXPECT_EQ(policy_of("hw-1")["temp_extension_minutes"], 20);
}

TEST_F(ServerAppTest, TheOverviewShowsHeartbeatsTheWeekAndTamperEvents) {
  enforcing_device();
  client.agent_post("hw-1", "/api/agent/heartbeat",
                    R"({"client_time": "2026-12-18T10:00:00.5+00:00", "target_username": "xh"})");
  report("hw-1", "2026-12-18", 12);
  report("hw-1", "2026-12-15", 30);
  client.agent_post("hw-1", "/api/agent/abnormal/report",
                    R"({"event_type": "time_tamper", "detail": "{\"delta_seconds\": 3600}"})");
  ASSERT_EQ(client.sign_in().status, 200);

  Json data = client.get("/api/parent/overview").data();
  ASSERT_EQ(data["devices"].size(), 1U);
  // Refers into `data`, so it must not be used after `data` is assigned again further down.
  const Json& device = data["devices"][0];
  EXPECT_EQ(device["online"], true);
  // The name is the one the heartbeat carried.
  EXPECT_EQ(device["target_username"], "xh");
  EXPECT_EQ(device["today"]["used_minutes"], 12);
  // The limit of 60 less the 12 minutes reported for today; the 30 minutes of the 15th do not
  // count here.
  EXPECT_EQ(device["today"]["remaining_minutes"], 48);
  ASSERT_EQ(device["week"].size(), 7U);
  // The week is seven days, oldest first, ending today: entry 0 is the 12th, entry 3 the 15th with
  // its 30 minutes, entry 6 the 18th.
  EXPECT_EQ(device["week"][0]["day"], "2026-12-12");
  EXPECT_EQ(device["week"][3]["minutes"], 30);
  EXPECT_EQ(device["week"][6]["day"], "2026-12-18");
  EXPECT_EQ(device["policy"]["daily_limit"], 60);
  ASSERT_EQ(data["events"].size(), 1U);
  EXPECT_EQ(data["events"][0]["event_type"], "time_tamper");
  // The detail is text that happens to hold JSON. It comes back as the same string, with the
  // escapes of the request undone and not parsed into an object.
  EXPECT_EQ(data["events"][0]["detail"], R"({"delta_seconds": 3600})");
  EXPECT_EQ(data["events"][0]["device_name"], "KIDS-PC");

  // Only the server's clock moves; the last heartbeat stays where it was, so the device falls
  // offline without the test waiting.
  server.now += 91s;
  data = client.get("/api/parent/overview").data();
  EXPECT_EQ(data["devices"][0]["online"], false) << "no heartbeat for three of its intervals";
}

TEST_F(ServerAppTest, TheAdministratorLoginTakesOnlyTheRightPasswordAndSlowsDownGuessing) {
  const auto login = [&](const std::string& user, const std::string& password) {
    return client.post("/api/auth/login", Json{{"username", user}, {"password", password}}.dump());
  };
  EXPECT_EQ(login("admin", kAdminPassword).status, 200);
  EXPECT_EQ(login("admin", std::string(kAdminPassword) + " ").status, 401)
      << "a password is compared as typed";
  EXPECT_EQ(login("root", kAdminPassword).status, 401);
  EXPECT_EQ(login("admin", "").status, 401);
  for (int wrong = 0; wrong < 3; ++wrong) {
    ASSERT_EQ(login("admin", "guess").status, 401);
  }
  // Five wrong: the next try must wait a second, the one after two, and so on.
  Answer answer = login("admin", kAdminPassword);
  // Even the right password is refused while the wait runs, so a guesser learns nothing from
  // trying during it.
  EXPECT_EQ(answer.status, 429);
  EXPECT_EQ(answer.header("Retry-After"), "1");
  // Waiting exactly the announced second is enough. The try refused with 429 did not count as a
  // failure: the next wrong password brings the wait to 2 seconds, the step right after 1.
  server.now += 1s;
  EXPECT_EQ(login("admin", "guess").status, 401);
  answer = login("admin", "guess");
  EXPECT_EQ(answer.status, 429);
  EXPECT_EQ(answer.header("Retry-After"), "2");
  // The web page's login shares the count.
  EXPECT_EQ(client.sign_in().status, 429);
  server.now += 2s;
  EXPECT_EQ(login("admin", kAdminPassword).status, 200);
  EXPECT_EQ(login("admin", "guess").status, 401) << "a right password clears the count";
}

TEST(LoginWait, DoublesFromTheFifthWrongPasswordUpToFiveMinutes) {
  struct Case {
    int failures;
    std::int64_t since_last;
    std::int64_t wait;
  };
  // The wait is 2^(failures - 5) seconds from the fifth failure on, at most 300, less the time
  // since the last one. Seven failures a second ago give 4 - 1 = 3; thirteen give 256; fourteen
  // would give 512 and are cut to 300. The rows with 400 failures check that the doubling does not
  // overflow on a long count.
  const std::vector<Case> cases = {{0, 0, 0},    {4, 0, 0},     {5, 0, 1},    {5, 1, 0},
                                   {6, 0, 2},    {7, 1, 3},     {12, 0, 128}, {13, 0, 256},
                                   {14, 0, 300}, {400, 0, 300}, {400, 300, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + " failures, " + std::to_string(c.since_last) + " s");
    // The last failure is put at second 1000 and the present `since_last` seconds after it, so
    // only the difference between the two matters.
    EXPECT_EQ(server::login_wait_seconds({c.failures, 1000}, 1000 + c.since_last), c.wait);
  }
}

TEST_F(ServerAppTest, TheParentsSessionIsACookieTheScriptCannotReadAndChangesNeedItsToken) {
  const std::string id = enforcing_device();
  EXPECT_EQ(client.get("/api/parent/overview").status, 401);
  EXPECT_EQ(client.sign_in("wrong").status, 401);

  const Answer signed_in = client.sign_in();
  ASSERT_EQ(signed_in.status, 200);
  const std::string cookie = signed_in.header("Set-Cookie");
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP: " << cookie;
  // The session endpoint hands out the same token as the sign-in did, so a page that is loaded
  // again can go on making changes.
  EXPECT_EQ(client.get("/api/parent/session").data()["csrf_token"], client.csrf_token);

  const std::string path = "/api/parent/devices/" + id + "/policy";
  // No token, a wrong one and an empty one. The session itself is valid here, hence 403 and not
  // the 401 of a caller who is not signed in.
  for (const httplib::Headers& headers :
       {httplib::Headers{}, httplib::Headers{{"X-CSRF-Token", "not-the-token"}},
        httplib::Headers{{"X-CSRF-Token", ""}}}) {
    const Answer refused = client.put(path, R"({"daily_limit": 5})", headers);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.error(), "the request lacks the page's CSRF token");
  }
  EXPECT_EQ(server.storage().policy(id).daily_limit, 60) << "a refused change changed the policy";

  const Answer changed = client.put(path, R"({"daily_limit": 5})", client.csrf());
  ASSERT_EQ(changed.status, 200) << changed.text;
  EXPECT_EQ(changed.data()["daily_limit"], 5);
  EXPECT_EQ(server.storage().policy(id).daily_limit, 5);
  // enforcing_device set dry_run to false while a new device has true, so a change that rebuilt
  // the policy from its defaults would show here.
  EXPECT_EQ(server.storage().policy(id).dry_run, false) << "members not sent keep their values";

  ASSERT_EQ(client.post("/api/parent/logout", "{}", client.csrf()).status, 200);
  EXPECT_EQ(client.get("/api/parent/overview").status, 401);

  client.session_cookie.clear();
  const Answer other_session = Client(server.port()).sign_in();
  EXPECT_NE(other_session.header("Set-Cookie"), cookie) << "each session has a token of its own";
}

TEST(ServerAppTls, TheSessionCookieIsSecureBehindHttps) {
  server::ServerSettings settings;
  // The setting is what makes the cookie Secure; the client connects just as in the other tests.
  // This is a plain TEST because the server of ServerAppTest starts without that setting.
  settings.tls = true;
  RunningServer server(settings);
  const Answer signed_in = Client(server.port()).sign_in();
  ASSERT_EQ(signed_in.status, 200);
  EXPECT_NE(signed_in.header("Set-Cookie").find("; Secure"), std::string::npos);
}

TEST_F(ServerAppTest, AnExpiredSessionIsSignedOut) {
  ASSERT_EQ(client.sign_in().status, 200);
  // A session is already over at exactly twelve hours, not only after them.
  server.now += std::chrono::hours(12);
  EXPECT_EQ(client.get("/api/parent/overview").status, 401);
}

// Every endpoint against input that is malformed, of the wrong type, out of range, too large or
// from nobody: a clear 4xx with a JSON error, and nothing stored changes.
TEST_F(ServerAppTest, BadInputGetsAClearRefusalAndChangesNothing) {
  // Usage, a session and a pending request are in place first, so that a wrongly accepted case has
  // something to alter.
  const std::string id = enforcing_device();
  report("hw-1", "2026-12-18", 10);
  ASSERT_EQ(client.sign_in().status, 200);
  client.agent_post("hw-1", "/api/agent/extension/request", R"({"requested_minutes": 15})");
  const auto request_id = client.get("/api/parent/overview").data()["pending"][0]["id"].dump();

  // Reads the storage directly, so the comparison does not depend on the endpoints under test. A
  // device without a heartbeat gets -1, which makes a first heartbeat visible as a change.
  const auto snapshot = [&] {
    Json state = Json::object();
    Json devices = Json::array();
    for (const auto& device : server.storage().devices()) {
      devices.push_back({device.device_id, device.device_name, device.target_username,
                         device.last_heartbeat_at.value_or(-1)});
    }
    state["devices"] = devices;
    state["policy"] = server::policy_to_json(server.storage().policy(id));
    // The range is far wider than the test's dates, so that usage stored under a wrong day is
    // noticed too.
    state["usage"] = server.storage().usage_between(id, "2000-01-01", "2100-01-01");
    state["granted"] = server.storage().granted_minutes(id, "2026-12-18");
    // Requests and events are compared by number only, and at most 100 are fetched; the few made
    // here stay well below that.
    state["pending"] = server.storage().extension_requests(std::nullopt, "", 100).size();
    state["events"] = server.storage().abnormal_events(100).size();
    return state;
  };
  const Json before = snapshot();

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    bool as_agent;  // with the registered device's hardware identifier
    int status;
    std::string error;
  };
  // 70 * 1024 is 71680 bytes, over the limit of 65536, so the size is what gets refused and not
  // the missing hardware_id.
  const std::string big = "{\"detail\": \"" + std::string(70 * 1024, 'x') + "\"}";
  // Well-formed JSON of 200 nested lists: it is refused for its depth, with the same message as
  // text that does not parse.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string policy_path = "/api/parent/devices/" + id + "/policy";
  const std::string approve = "/api/parent/extensions/" + request_id + "/approve";
  // Error texts are compared in full, so rewording one in the server means changing it here.
  // Numbers sit just past their bounds where possible, such as 1441 minutes for a day of 1440 or
  // 241 for a grant of at most 240. 1e300 has no fraction but fits no integer type, so the range
  // has to be checked before any conversion.
  const std::vector<Case> cases = {
      {"RegisterNotJson", "POST", "/api/agent/register", "{", false, 400,
       "the body is not valid JSON"},
      {"RegisterList", "POST", "/api/agent/register", "[1]", false, 400,
       "the body must be a JSON object"},
      {"RegisterTooDeep", "POST", "/api/agent/register", deep, false, 400,
       "the body is not valid JSON"},
      {"RegisterNoHardwareId", "POST", "/api/agent/register", R"({"device_name": "x"})", false, 400,
       "hardware_id is missing"},
      {"RegisterEmptyHardwareId", "POST", "/api/agent/register", R"({"hardware_id": ""})", false,
       400, "hardware_id is empty"},
      {"RegisterNumberName", "POST", "/api/agent/register",
       R"({"hardware_id": "hw-9", "device_name": 5})", false, 400,
       "device_name must be a text of at most 200 bytes"},
      {"RegisterLongUser", "POST", "/api/agent/register",
       R"({"hardware_id": "hw-9", "target_username": ")" + std::string(201, 'u') + "\"}", false,
       400, "target_username must be a text of at most 200 bytes"},
      {"RegisterOverTheLimit", "POST", "/api/agent/register", big, false, 413,
       "the body is larger than 65536 bytes"},
      {"PolicyUnknownDevice", "GET", "/api/agent/policy", "", false, 401, "unknown device"},
      {"UsageUnknownDevice", "POST", "/api/agent/usage/report",
       R"({"date": "2026-12-18", "total_minutes": 500})", false, 401, "unknown device"},
      {"UsageNoDate", "POST", "/api/agent/usage/report", R"({"total_minutes": 5})", true, 400,
       "date is missing"},
      {"UsageBadDate", "POST", "/api/agent/usage/report",
       R"({"date": "2026-02-30", "total_minutes": 5})", true, 400, "date must be a day YYYY-MM-DD"},
      {"UsageFutureDate", "POST", "/api/agent/usage/report",
       R"({"date": "2026-12-20", "total_minutes": 5})", true, 400, "date lies in the future"},
      {"UsageTextMinutes", "POST", "/api/agent/usage/report",
       R"({"date": "2026-12-18", "total_minutes": "50"})", true, 400,
       "total_minutes must be a number from 0 to 1440"},
      {"UsageNegative", "POST", "/api/agent/usage/report",
       R"({"date": "2026-12-18", "total_minutes": -1})", true, 400,
       "total_minutes must be a number from 0 to 1440"},
      {"UsageMoreThanADay", "POST", "/api/agent/usage/report",
       R"({"date": "2026-12-18", "total_minutes": 1441})", true, 400,
       "total_minutes must be a number from 0 to 1440"},
      {"HeartbeatNoTime", "POST", "/api/agent/heartbeat", R"({"target_username": "x"})", true, 400,
       "client_time is missing"},
      {"HeartbeatBadTime", "POST", "/api/agent/heartbeat", R"({"client_time": "yesterday"})", true,
       400, "client_time must be an ISO 8601 date and time"},
      {"HeartbeatListUser", "POST", "/api/agent/heartbeat",
       R"({"client_time": "2026-12-18T10:00:00+00:00", "target_username": ["x"]})", true, 400,
       "target_username must be a text of at most 200 bytes"},
      {"AbnormalNoType", "POST", "/api/agent/abnormal/report", R"({"detail": "x"})", true, 400,
       "event_type is missing"},
      {"AbnormalEmptyType", "POST", "/api/agent/abnormal/report", R"({"event_type": ""})", true,
       400, "event_type is empty"},
      {"AbnormalObjectDetail", "POST", "/api/agent/abnormal/report",
       R"({"event_type": "time_tamper", "detail": {"a": 1}})", true, 400,
       "detail must be a text of at most 4096 bytes"},
      {"ExtensionZero", "POST", "/api/agent/extension/request", R"({"requested_minutes": 0})", true,
       400, "requested_minutes must be a whole number from 1 to 240"},
      {"ExtensionFraction", "POST", "/api/agent/extension/request",
       R"({"requested_minutes": 15.5})", true, 400,
       "requested_minutes must be a whole number from 1 to 240"},
      {"ExtensionHuge", "POST", "/api/agent/extension/request", R"({"requested_minutes": 1e300})",
       true, 400, "requested_minutes must be a whole number from 1 to 240"},
      {"ExtensionUnknownDevice", "POST", "/api/agent/extension/request",
       R"({"requested_minutes": 15})", false, 401, "unknown device"},
      {"StatusUnknownDevice", "GET", "/api/agent/extension/status", "", false, 401,
       "unknown device"},
      {"LoginNotJson", "POST", "/api/auth/login", "password=x", false, 400,
       "the body is not valid JSON"},
      {"LoginNumberPassword", "POST", "/api/auth/login", R"({"username": "admin", "password": 1})",
       false, 400, "password must be a text of at most 1024 bytes"},
      {"PolicyOutOfRange", "PUT", policy_path, R"({"daily_limit": 2000})", false, 400,
       "daily_limit must be a whole number from 0 to 1440"},
      {"PolicyBadPeriod", "PUT", policy_path, R"({"periods": {"monday": {"start": "7pm"}}})", false,
       400, "periods.monday.start must be a time of day HH:MM"},
      {"PolicyNotAnObject", "PUT", policy_path, R"("limit")", false, 400,
       "the body must be a JSON object"},
      {"PolicyUnknownDevice", "PUT", "/api/parent/devices/dev-nobody/policy",
       R"({"daily_limit": 5})", false, 404, "no such device"},
      {"ApproveNoMinutes", "POST", approve, "{}", false, 400, "minutes is missing"},
      {"ApproveTooMany", "POST", approve, R"({"minutes": 241})", false, 400,
       "minutes must be a whole number from 1 to 240"},
      {"UnknownPath", "GET", "/api/agent/nothing", "", true, 404, "no such path"},
      {"UnknownMethod", "DELETE", "/api/agent/policy", "", true, 404, "no such path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case carries the parent's token, so the parent's endpoints refuse the input itself and
    // not a lacking token. The agent's identifier is added only where `as_agent` is set, which
    // leaves the "unknown device" cases without one.
    httplib::Headers headers = client.csrf();
    if (c.as_agent) {
      headers.emplace("X-Hardware-ID", "hw-1");
    }
    Answer answer;
    if (c.method == "GET") {
      answer = client.get(c.path, headers);
    } else if (c.method == "PUT") {
      answer = client.put(c.path, c.body, headers);
    } else if (c.method == "POST") {
      answer = client.post(c.path, c.body, headers);
    } else {
      httplib::Client raw("127.0.0.1", server.port());
      const auto result = raw.Delete(c.path, headers);
      // httplib's result is empty when no answer arrived, and reading through it would then be
      // invalid, so the test stops here first.
      ASSERT_TRUE(result);
      answer.status = result->status;
      // Json::parse throws on malformed text, so the body is checked first, and a body that is not
      // JSON becomes null and fails the comparison of the error below.
      answer.body = parse_json_text(result->body).ok() ? Json::parse(result->body) : Json();
    }
    EXPECT_EQ(answer.status, c.status) << answer.text.substr(0, 300);
    EXPECT_EQ(answer.error(), c.error) << answer.text.substr(0, 300);
  }
  // Compared once, after all cases. If this fails, moving it into the loop shows which case
  // changed the state.
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ServerAppTest, ThePageIsServedWithAPolicyThatLoadsNothingFromElsewhere) {
  for (const auto& [path, type] : std::map<std::string, std::string>{
           {"/", "text/html"}, {"/app.js", "text/javascript"}, {"/app.css", "text/css"}}) {
    SCOPED_TRACE(path);
    const Answer answer = client.get(path);
    EXPECT_EQ(answer.status, 200);
    // Only the start is compared, so a charset may follow the type.
    EXPECT_EQ(answer.header("Content-Type").rfind(type, 0), 0U) << answer.header("Content-Type");
    // With 'none' as the default, a browser loads only those kinds of content that another
    // directive of the header allows.
    EXPECT_NE(answer.header("Content-Security-Policy").find("default-src 'none'"),
              std::string::npos);
    EXPECT_EQ(answer.header("X-Frame-Options"), "DENY");
    EXPECT_FALSE(answer.text.empty());
  }
  EXPECT_NE(client.get("/").text.find("/app.js"), std::string::npos);
  // Browsers ask for this icon on their own; 204 answers them without a body and without an error.
  EXPECT_EQ(client.get("/favicon.ico").status, 204);
}

class ReleaseFolderTest : public ::testing::Test {
 protected:
  // Besides the two files to be served, this lays out what must stay out of reach: a hidden file,
  // a file in a subfolder, and one beside the release folder. create_directories makes `releases_`
  // itself along with `sub`.
  ReleaseFolderTest() {
    std::filesystem::create_directories(releases_ / "sub");
    write_file(releases_ / "latest.json", R"({"version": "1.0.2"})");
    write_file(releases_ / "Halvenor_Setup-1.0.2.exe", installer_);
    write_file(releases_ / ".hidden", "x");
    write_file(releases_ / "sub" / "inner.exe", "x");
    write_file(dir_ / "secret.txt", "secret");
  }
  server::ServerSettings settings() const {
    server::ServerSettings settings;
    settings.releases = releases_;
    return settings;
  }

  TempDir dir_;
  // Built from `dir_`, so it has to be declared after it.
  std::filesystem::path releases_ = dir_ / "releases";
  // 200003 bytes with a marker at the end, so a download that is cut short or loses its last part
  // does not compare equal.
  std::string installer_ = std::string(200000, 'i') + "end";
};

TEST_F(ReleaseFolderTest, ServesItsOwnFilesWholeAndNothingElse) {
  RunningServer server(settings());
  Client client(server.port());
  const Answer manifest = client.get("/releases/halvenor-agent/latest.json");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.text, R"({"version": "1.0.2"})");
  EXPECT_EQ(manifest.header("Content-Type"), "application/json");
  const Answer installer = client.get("/releases/halvenor-agent/Halvenor_Setup-1.0.2.exe");
  EXPECT_EQ(installer.status, 200);
  EXPECT_EQ(installer.text, installer_);
  // The way up is tried with plain dots, with dots and slash percent-encoded, and with only the
  // slash encoded, since a check made before decoding would miss the last two. The others name a
  // hidden file, a subfolder and its file, a missing file, and a path outside the agent's folder.
  for (const std::string path :
       {"/releases/halvenor-agent/../secret.txt", "/releases/halvenor-agent/%2e%2e%2fsecret.txt",
        "/releases/halvenor-agent/..%2Fsecret.txt", "/releases/halvenor-agent/.hidden",
        "/releases/halvenor-agent/sub/inner.exe", "/releases/halvenor-agent/sub",
        "/releases/halvenor-agent/missing.exe", "/releases/secret.txt"}) {
    SCOPED_TRACE(path);
    const Answer refused = client.get(path);
    EXPECT_EQ(refused.status, 404);
    // Several of the paths contain the word themselves, so this also fails if the 404 page repeats
    // the requested path.
    EXPECT_EQ(refused.text.find("secret"), std::string::npos);
  }
}

TEST_F(ReleaseFolderTest, WithoutAFolderThereAreNoReleases) {
  // The folder and its manifest exist on disk, but this server is started with default settings
  // and is not told of them.
  RunningServer server;
  EXPECT_EQ(Client(server.port()).get("/releases/halvenor-agent/latest.json").status, 404);
}

}  // namespace
}  // namespace halvenor::testing
