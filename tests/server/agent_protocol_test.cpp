// The agent's own backend code (configuration, policy synchronisation, API client, the tray's
// login check) against the backend double and against the real server, by one switch: what the
// agent does with a policy, a report, a heartbeat, a tamper report, an extension and a login
// must not depend on which of the two answers.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/agent_api.h"
#include "backend/policy_sync.h"
#include "config/agent_config.h"
#include "server/agent_backend.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvenor::testing {
namespace {

// One fixture serves each test twice, once per BackendKind. The constructor builds from the
// outside in: the backend first, since its time and URL are needed, then the fake platform's
// answers, then the agent's configuration on top of both.
class AgentProtocolTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  AgentProtocolTest() : backend(make_agent_backend(GetParam())) {
    // The agent must live on the same day the backend counts, or the usage and limit set by
    // decide() would belong to another day.
    platform.clock.set_utc(backend->now());
    // The account comes with a domain and a Windows line end; the tests expect plain "xiaoming",
    // so both have to be cut off.
    platform.processes.answer("whoami", "KIDS-PC\\xiaoming\r\n");
    // The file starts with nothing but the URL, so a device id found in it later was put there by
    // the agent.
    write_file(dir / "config.json", R"({"backend_url": ")" + backend->url() + R"("})");
    config = std::make_unique<AgentConfig>(platform.services, dir.path());
    connect_to_backend(*config, platform.services);
  }

  std::unique_ptr<AgentBackend> backend;
  TempDir dir;
  FakePlatform platform;
  LogCapture log;
  // Declared last and so destroyed first, while the platform services and folder it was built on
  // still exist.
  std::unique_ptr<AgentConfig> config;
};

TEST_P(AgentProtocolTest, TheAgentRegistersTakesThePolicyAndKeepsIt) {
  backend->decide(60, 20, 0);
  ASSERT_TRUE(config->load_from_server());
  EXPECT_FALSE(config->device_id.get().empty());
  EXPECT_NE(read_file(dir / "config.json").find(config->device_id.get()), std::string::npos);
  const StateSnapshot state = config->get_state();
  EXPECT_FALSE(state.dry_run);
  EXPECT_FALSE(state.is_over_limit);
  EXPECT_TRUE(state.is_in_allowed_period);
  ASSERT_TRUE(state.remaining_minutes.has_value());
  // 60 allowed less 20 used leaves 40.
  EXPECT_EQ(state.remaining_minutes->value(), 40);
  EXPECT_EQ(config->daily_limit.get().value(), 60);
  EXPECT_EQ(config->max_pause_minutes, 30) << "the server's longest pause";
  EXPECT_TRUE(log.contains("Policy loaded: daily_limit=60, target=xiaoming"));
  const Json cached = Json::parse(read_file(dir / "policy_cache.json"));
  EXPECT_EQ(cached["dry_run"], false);
  EXPECT_EQ(cached["remaining_minutes"], 40);
}

TEST_P(AgentProtocolTest, OverTheLimitAGrantedExtensionGivesTimeBack) {
  backend->decide(60, 60, 0);
  ASSERT_TRUE(config->load_from_server());
  EXPECT_TRUE(config->get_state().is_over_limit);

  // The child asks for 15 and the parent grants 20, so the later checks can tell the granted
  // minutes from the requested ones.
  ASSERT_TRUE(config->request_extension(15).ok());
  EXPECT_EQ(backend->extension_requests(), std::vector<int>{15});
  EXPECT_EQ(config->check_extension_status(), (std::pair<bool, std::int64_t>{false, 0}));
  backend->approve_latest_extension(20);
  EXPECT_EQ(config->check_extension_status(), (std::pair<bool, std::int64_t>{true, 20}));

  // Loading again fetches the verdict made after the grant: 60 + 20 - 60 used leaves 20, so the
  // limit is no longer passed.
  ASSERT_TRUE(config->load_from_server());
  const StateSnapshot state = config->get_state();
  EXPECT_FALSE(state.is_over_limit);
  EXPECT_EQ(state.remaining_minutes->value(), 20);
  EXPECT_EQ(config->temp_extension_minutes.get().value(), 20);
}

TEST_P(AgentProtocolTest, UsageHeartbeatsAndTamperReportsReachTheBackend) {
  backend->decide(60, 0, 0);
  ASSERT_TRUE(config->load_from_server());

  EXPECT_TRUE(config->report_usage(12.5));
  EXPECT_EQ(backend->usage_today(), 12.5);
  EXPECT_TRUE(config->send_heartbeat());
  EXPECT_EQ(backend->heartbeat_user(), "xiaoming");
  // The Chinese note shows that text outside ASCII arrives whole. The detail is compared as parsed
  // JSON, so spacing and member order do not count.
  const Json detail = {{"delta_seconds", 3600.5}, {"note", "时钟"}};
  EXPECT_TRUE(config->report_abnormal("time_tamper", detail));
  const auto details = backend->abnormal_details();
  ASSERT_EQ(details.size(), 1U);
  EXPECT_EQ(Json::parse(details[0]), detail);
}

TEST_P(AgentProtocolTest, TheTraysPasswordGateOpensOnlyForTheAdministratorsPassword) {
  // Each expectation has to be set before its login check, because the double answers as it was
  // last told.
  backend->expect_login(true);
  EXPECT_TRUE(verify_admin_password(backend->url(), *platform.http, kAdminPassword));
  backend->expect_login(false);
  EXPECT_FALSE(verify_admin_password(backend->url(), *platform.http, "not the password"));
  EXPECT_FALSE(log.contains(kAdminPassword)) << "the password reached the log";
}

INSTANTIATE_TEST_SUITE_P(Backends, AgentProtocolTest,
                         ::testing::Values(BackendKind::double_, BackendKind::server),
                         [](const auto& test_case) {
                           return std::string(backend_name(test_case.param));
                         });

}  // namespace
}  // namespace halvenor::testing
