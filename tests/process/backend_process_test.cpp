// The built agent against the backend double on loopback: registration, the first policy and
// what the agent keeps of them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "process/process_support.h"
#include "support/backend_double.h"

namespace halvenor::testing {
namespace {

using Json = nlohmann::ordered_json;

// Gives the host name that the registration body is expected to carry as device_name.
std::string this_host() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the last of the 256 stays zero and the string
  // still ends when gethostname cuts a long name without terminating it.
  gethostname(name, sizeof name - 1);
  return name;
}

// GoogleTest builds a new fixture for each test, so folders, log and recorded requests start
// fresh. A test scripts the answers and writes the configuration before it starts the agent, then
// judges the run by the requests, the log and the files left behind.
class BackendProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Either file is enough; the skip applies only when both are missing, and it keeps the test
    // body from running.
    if (!fs::exists("/etc/machine-id") && !fs::exists("/sys/class/dmi/id/product_uuid")) {
      GTEST_SKIP() << "this machine has no identifier the agent could register with";
    }
    // The account name comes with a machine prefix, while the tests expect "xiaoming": the part up
    // to the backslash must be dropped.
    sandbox.install_tool("whoami", "#!/bin/sh\necho 'KIDS-PC\\xiaoming'\n");
  }
  void configure(const std::string& url) const {
    // The URL goes into the JSON unescaped, so it must hold no quote or backslash. No device_id is
    // written, which makes the agent register.
    write_file(sandbox.config_dir() / "config.json", R"({"backend_url": ")" + url + R"("})");
  }
  std::string log() const { return read_if_present(sandbox.log_path()); }

  Sandbox sandbox;
  BackendDouble backend;
};

TEST_F(BackendProcessTest, FirstStartRegistersFetchesAndKeepsThePolicy) {
  backend.answer("POST", "/api/agent/register", {200, R"({"data": {"device_id": "dev-9"}})"});
  backend.answer(
      "GET", "/api/agent/policy",
      {200, R"({"data": {"daily_limit": 90, "dry_run": true, "remaining_minutes": 30}})"});
  configure(backend.url());
  auto agent = sandbox.start();
  ASSERT_TRUE(started(*agent, sandbox.log_path()));

  const auto registration = backend.requests_to("/api/agent/register");
  // Stops the test here if the count is not one, as the next line indexes the first request.
  ASSERT_EQ(registration.size(), 1u) << log();
  const Json body = Json::parse(registration[0].body);
  EXPECT_EQ(body["device_name"], this_host());
  EXPECT_EQ(body["target_username"], "xiaoming");
  const std::string hardware_id = body["hardware_id"];
  // 36 is the length of a UUID in text form: 32 hex digits and four hyphens.
  EXPECT_EQ(hardware_id.size(), 36u) << hardware_id;
  // Registration carries the identifier in its body only; the policy request below must repeat the
  // same value in the header.
  EXPECT_FALSE(registration[0].header("X-Hardware-ID").has_value());

  const auto policy = backend.requests_to("/api/agent/policy");
  ASSERT_EQ(policy.size(), 1u);
  EXPECT_EQ(policy[0].header("X-Hardware-ID"), hardware_id);

  const Json config = Json::parse(read_file(sandbox.config_dir() / "config.json"));
  // The agent adds what it learned to the configuration and must keep the URL it was given.
  EXPECT_EQ(config["backend_url"], backend.url());
  EXPECT_EQ(config["device_id"], "dev-9");
  EXPECT_EQ(config["target_username"], "xiaoming");
  const Json cache = Json::parse(read_file(sandbox.config_dir() / "policy_cache.json"));
  EXPECT_EQ(cache["daily_limit"], 90);
  EXPECT_EQ(cache["remaining_minutes"], 30);

  // Registration and the first policy come before any worker starts: only the main thread can
  // have written the first of these lines, so their order is its order. What the workers write
  // later may come before or after the main thread's "Thread '...' started" lines.
  std::vector<std::string> start_lines;
  for (const auto& record : parse_log(log())) {
    if (record.logger == "Agent" || record.logger == "API" || record.logger == "Config") {
      start_lines.push_back(record.logger + ": " + record.message);
    }
  }
  // Searched before the list is cut to three, since this line comes after those.
  EXPECT_NE(std::find(start_lines.begin(), start_lines.end(), "Agent: Thread 'monitor' started"),
            start_lines.end())
      << log();
  // Without the minimum, a shorter list would be padded with empty strings: two lines stay two,
  // and the comparison fails showing just those.
  start_lines.resize(std::min<std::size_t>(start_lines.size(), 3));
  EXPECT_EQ(start_lines, (std::vector<std::string>{
                             "Agent: Halvenor Agent starting...",
                             "API: Device registered: dev-9",
                             "Config: Policy loaded: daily_limit=90, target=xiaoming",
                         }));
  ASSERT_TRUE(stops_cleanly_on_interrupt(*agent));

  // The next start knows the device: no second registration.
  auto again = sandbox.start();
  ASSERT_TRUE(started(*again, sandbox.log_path(), 2));
  EXPECT_EQ(backend.requests_to("/api/agent/register").size(), 1u);
  // The double counts across both runs: one registration in total, but one policy fetch per start.
  EXPECT_EQ(backend.requests_to("/api/agent/policy").size(), 2u);
  ASSERT_TRUE(stops_cleanly_on_interrupt(*again));
}

TEST_F(BackendProcessTest, FetchedPolicyIsEnforced) {
  backend.answer("POST", "/api/agent/register", {200, R"({"data": {"device_id": "dev-9"}})"});
  // Unlike the first test, dry_run is off here, so being over the limit has to lead to a lock
  // condition.
  backend.answer("GET", "/api/agent/policy",
                 {200, R"({"data": {"dry_run": false, "is_over_limit": true}})"});
  configure(backend.url());
  auto agent = sandbox.start();
  // The start of the grace period is proof enough, so the test does not sit through the 30
  // seconds.
  ASSERT_TRUE(wait_for_file_content(
      sandbox.log_path(), "Lock condition started — 30s grace period begins", kStartTimeout))
      << log();
  ASSERT_TRUE(stops_cleanly_on_interrupt(*agent));
}

TEST_F(BackendProcessTest, UnreachableBackendStillStartsTheAgentWithNothingLocked) {
  configure(backend.url());
  backend.go_down();
  auto agent = sandbox.start();
  ASSERT_TRUE(started(*agent, sandbox.log_path()));
  const std::string text = log();
  EXPECT_NE(text.find("[ERROR] API: Network error during registration: "), std::string::npos)
      << text;
  EXPECT_NE(text.find("[WARNING] Config: Cache expired and server unreachable"), std::string::npos)
      << text;
  // A missing line cannot be waited for, so the workers get three seconds in which a wrong lock
  // would show. The log is then read again, because the text above predates the pause.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(log().find("Lock:"), std::string::npos) << "dry-run stays on without a policy";
  ASSERT_TRUE(stops_cleanly_on_interrupt(*agent));
}

}  // namespace
}  // namespace halvenor::testing
