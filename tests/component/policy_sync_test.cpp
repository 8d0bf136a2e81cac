#include <mutex>
#include <string>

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

using testing::BackendDouble;
using testing::FakePlatform;
using testing::LogCapture;
using testing::read_file;
using testing::ScriptedAnswer;
using testing::TempDir;
using testing::write_file;

const std::string kRegister = "/api/agent/register";
const std::string kPolicy = "/api/agent/policy";

class PolicySyncTest : public ::testing::Test {
 protected:
  PolicySyncTest() { platform.processes.answer("whoami", "KIDS-PC\\xiaoming\r\n"); }

  std::unique_ptr<AgentConfig> start(const std::string& config_json) {
    write_file(dir / "config.json", config_json);
    auto config = std::make_unique<AgentConfig>(platform.services, dir.path());
    connect_to_backend(*config, platform.services);
    return config;
  }
  std::string registered() const {
    return R"({"backend_url": ")" + backend.url() + R"(", "device_id": "dev-1"})";
  }
  void serve_policy(const std::string& data) {
    backend.answer("GET", kPolicy, {200, R"({"code": 0, "data": )" + data + "}"});
  }
  std::vector<std::string> config_lines() const {
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
      if (line.find("] Config: ") != std::string::npos ||
          line.find("] API: ") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  TempDir dir;
  FakePlatform platform;
  LogCapture log;
  BackendDouble backend;
};

TEST_F(PolicySyncTest, FirstStartRegistersFetchesAndSavesThePolicy) {
  backend.answer("POST", kRegister, {200, R"({"data": {"device_id": "dev-42"}})"});
  serve_policy(R"({"daily_limit": 90, "is_over_limit": true, "dry_run": false,
                   "remaining_minutes": 0, "allowed_start": "08:00"})");
  const auto config = start(R"({"backend_url": ")" + backend.url() + R"("})");
  log.clear();

  EXPECT_TRUE(config->load_from_server());

  const auto registration = backend.requests_to(kRegister);
  ASSERT_EQ(registration.size(), 1u);
  EXPECT_EQ(Json::parse(registration[0].body),
            Json::parse(R"({"device_name": ")" + platform::host_name() + R"(", "hardware_id": ")" +
                        testing::FAKE_HARDWARE_ID + R"(", "target_username": "xiaoming"})"));
  EXPECT_EQ(config->device_name.get(), platform::host_name());
  const auto saved = Json::parse(read_file(dir / "config.json"));
  EXPECT_EQ(saved["backend_url"], backend.url());
  EXPECT_EQ(saved["device_id"], "dev-42");
  EXPECT_EQ(saved["target_username"], "xiaoming");

  const auto cache = Json::parse(read_file(dir / "policy_cache.json"));
  EXPECT_EQ(cache["daily_limit"], 90);
  EXPECT_EQ(cache["is_over_limit"], true);
  EXPECT_EQ(cache["dry_run"], false);
  EXPECT_EQ(cache["allowed_start"], "08:00");
  EXPECT_EQ(cache["cached_at"], format_utc_instant(*config->_last_policy_fetch.get()));
  EXPECT_EQ(config->get_state(), (StateSnapshot{true, true, Number::integer(0), false, false}));
  EXPECT_EQ(config_lines(), (std::vector<std::string>{
                                "[INFO] API: Device registered: dev-42",
                                "[INFO] Config: Policy loaded: daily_limit=90, target=xiaoming",
                            }));
}

TEST_F(PolicySyncTest, KnownDeviceNeverRegistersAgain) {
  serve_policy(R"({"daily_limit": 60})");
  const auto config = start(registered());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(config->load_from_server());
  }
  EXPECT_TRUE(backend.requests_to(kRegister).empty());
  EXPECT_EQ(backend.requests_to(kPolicy).size(), 3u);
}

TEST_F(PolicySyncTest, ResultsAndLogLinesBySituation) {
  struct Case {
    std::string name;
    std::string config_json;  // "{url}" stands for the double's address
    std::string cache_json;   // "" for no file; "{recent}" for a cached_at of now
    bool offline_lock = true;
    bool backend_down = false;
    ScriptedAnswer policy = {200, "{}"};
    bool result = false;
    std::vector<std::string> lines;
  };
  const std::string recent_cache = R"({"cached_at": "{recent}", "offline_lock_enabled": true})";
  const std::vector<Case> cases = {
      {"no address",
       "{}",
       "",
       true,
       false,
       {},
       false,
       {"[WARNING] Config: Backend URL not configured"}},
      {"registration fails, nothing saved",
       R"({"backend_url": "{url}"})",
       "",
       true,
       true,
       {},
       false,
       {"[ERROR] API: Network error during registration: ",
        "[WARNING] Config: Cache expired and server unreachable"}},
      {"registration fails, saved policy fresh",
       R"({"backend_url": "{url}"})",
       recent_cache,
       true,
       true,
       {},
       true,
       {"[ERROR] API: Network error during registration: ",
        "[INFO] Config: Server unreachable, using cached policy"}},
      {"registration fails, offline lock off",
       R"({"backend_url": "{url}"})",
       R"({"offline_lock_enabled": false})",
       false,
       true,
       {},
       true,
       {"[ERROR] API: Network error during registration: ",
        "[INFO] Config: Server unreachable, using cached policy"}},
      {"fetch fails, saved policy fresh",
       R"({"backend_url": "{url}", "device_id": "d"})",
       recent_cache,
       true,
       false,
       {500, "{}"},
       true,
       {"[WARNING] API: Failed to fetch policy: HTTP 500",
        "[INFO] Config: Using cached policy (server unreachable)"}},
      {"fetch fails, nothing saved",
       R"({"backend_url": "{url}", "device_id": "d"})",
       "",
       true,
       false,
       {500, "{}"},
       false,
       {"[WARNING] API: Failed to fetch policy: HTTP 500",
        "[WARNING] Config: Cache expired and server unreachable"}},
      {"empty policy, saved policy fresh",
       R"({"backend_url": "{url}", "device_id": "d"})",
       recent_cache,
       true,
       false,
       {200, R"({"data": {}})"},
       true,
       {"[INFO] Config: Using cached policy (server unreachable)"}},
      {"empty policy, offline lock off still expired",
       R"({"backend_url": "{url}", "device_id": "d"})",
       R"({"offline_lock_enabled": false})",
       false,
       false,
       {200, R"({"data": {}})"},
       false,
       {"[WARNING] Config: Cache expired and server unreachable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    const auto fill = [&](std::string text) {
      for (const auto& [mark, value] :
           {std::pair<std::string, std::string>{"{url}", backend.url()},
            {"{recent}", format_utc_instant(platform.clock.utc_now())}}) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
          text.replace(at, mark.size(), value);
        }
      }
      return text;
    };
    write_file(folder / "config.json", fill(c.config_json));
    if (!c.cache_json.empty()) {
      write_file(folder / "policy_cache.json", fill(c.cache_json));
    }
    AgentConfig config(platform.services, folder.path());
    connect_to_backend(config, platform.services);
    ASSERT_EQ(config.offline_lock_enabled, c.offline_lock);
    backend.answer("POST", kRegister, {500, "{}"});
    backend.answer("GET", kPolicy, c.policy);
    if (c.backend_down) {
      backend.go_down();
    }
    const std::string cache_before = std::filesystem::exists(folder / "policy_cache.json")
                                         ? read_file(folder / "policy_cache.json")
                                         : "";
    log.clear();
    EXPECT_EQ(config.load_from_server(), c.result);
    if (c.backend_down) {
      backend.come_back();
    }
    const auto lines = config_lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
    }
    const std::string cache_after = std::filesystem::exists(folder / "policy_cache.json")
                                        ? read_file(folder / "policy_cache.json")
                                        : "";
    EXPECT_EQ(cache_after, cache_before) << "nothing is saved without a fresh policy";
  }
}

TEST_F(PolicySyncTest, WithoutHardwareIdentifierNothingIsAskedEvenWhenRegistered) {
  platform.hardware_id.set_methods({});
  const auto config = start(registered());
  log.clear();
  EXPECT_FALSE(config->load_from_server());
  EXPECT_EQ(config_lines(), (std::vector<std::string>{
                                "[ERROR] Config: Hardware ID not available",
                                "[WARNING] Config: Cache expired and server unreachable",
                            }));
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(PolicySyncTest, MissingMembersFallBackAsTheTableSays) {
  write_file(dir / "policy_cache.json",
             R"({"daily_limit": 45, "target_username": "kid", "temp_extension_minutes": 10,
                 "is_over_limit": true, "dry_run": false, "remaining_minutes": 7})");
  const auto config = start(registered());
  config->pause_limit_per_day = 5;
  ASSERT_EQ(config->daily_limit.get(), Number::integer(45));

  serve_policy(R"({"allowed_end": "20:30", "target_username": ""})");
  EXPECT_TRUE(config->load_from_server());
  EXPECT_EQ(config->daily_limit.get(), Number::integer(45)) << "missing: keep";
  EXPECT_EQ(config->allowed_start.get(), "17:00");
  EXPECT_EQ(config->allowed_end.get(), "20:30");
  EXPECT_EQ(config->target_username.get(), "kid") << "empty: keep";
  EXPECT_EQ(config->temp_extension_minutes.get(), Number::integer(0));
  EXPECT_TRUE(config->is_in_allowed_period);
  EXPECT_FALSE(config->is_over_limit);
  EXPECT_TRUE(config->dry_run) << "missing dry_run means dry-run";
  EXPECT_EQ(config->remaining_minutes.get(), Number::integer(0));
  EXPECT_EQ(config->pause_limit_per_day, 5) << "missing: keep";

  serve_policy(R"({"daily_limit": 120.5, "remaining_minutes": null, "pause_limit_per_day": 2,
                   "target_username": "xiaoming", "temp_extension_minutes": 15})");
  EXPECT_TRUE(config->load_from_server());
  EXPECT_EQ(config->daily_limit.get(), Number::real(120.5));
  EXPECT_FALSE(config->remaining_minutes.get().has_value()) << "null is kept as null";
  EXPECT_EQ(config->pause_limit_per_day, 2);
  EXPECT_EQ(config->target_username.get(), "xiaoming");
  EXPECT_TRUE(log.contains("[INFO] Config: Policy loaded: daily_limit=120.5, target=xiaoming"));
  const auto cache = Json::parse(read_file(dir / "policy_cache.json"));
  EXPECT_TRUE(cache["remaining_minutes"].is_null());
  EXPECT_EQ(to_json_text(cache["daily_limit"], JsonStyle::file()), "120.5");
  EXPECT_FALSE(cache.contains("pause_limit_per_day"));
}

TEST_F(PolicySyncTest, MembersOfTheWrongTypeAreNotTakenOver) {
  const auto config = start(registered());
  serve_policy(R"({"daily_limit": "ninety", "is_over_limit": "yes", "dry_run": 0})");
  EXPECT_TRUE(config->load_from_server());
  EXPECT_EQ(config->daily_limit.get(), Number::integer(120));
  EXPECT_FALSE(config->is_over_limit);
  EXPECT_TRUE(config->dry_run);
  EXPECT_TRUE(log.contains("[WARNING] Config: Ignoring policy member 'daily_limit'"));
  EXPECT_TRUE(log.contains("[WARNING] Config: Ignoring policy member 'dry_run'"));
}

TEST_F(PolicySyncTest, FetchedPolicyStaysUsableForTheTimeToLiveAfterTheNetworkGoes) {
  serve_policy(R"({"daily_limit": 60, "dry_run": false})");
  const auto config = start(registered());
  ASSERT_TRUE(config->load_from_server());
  backend.go_down();
  platform.clock.advance(24 * 3600);
  log.clear();
  EXPECT_TRUE(config->load_from_server());
  EXPECT_TRUE(log.contains("[INFO] Config: Using cached policy (server unreachable)"));
  platform.clock.advance(1);
  EXPECT_FALSE(config->load_from_server());
  EXPECT_TRUE(log.contains("[WARNING] Config: Cache expired and server unreachable"));
  EXPECT_FALSE(config->dry_run) << "the last known policy stays in force";
  backend.come_back();
}

TEST_F(PolicySyncTest, FailedRegistrationKeepsNameAndUserForTheNextAttempt) {
  backend.answer("POST", kRegister, {503, "{}"});
  const auto config = start(R"({"backend_url": ")" + backend.url() + R"("})");
  EXPECT_FALSE(testing::access(*config)._register_if_needed());
  platform.processes.answer("whoami", "pc\\someone-else\r\n");
  backend.answer("POST", kRegister, {200, R"({"data": {"device_id": ""}})"});
  EXPECT_FALSE(testing::access(*config)._register_if_needed())
      << "an empty identifier is no registration";
  const auto attempts = backend.requests_to(kRegister);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].body, attempts[1].body);
  EXPECT_EQ(config->device_id.get(), "");
}

TEST_F(PolicySyncTest, ABackendNamedWhileTheDeviceRegistersGetsItAtTheNextPass) {
  BackendDouble next;
  next.answer("POST", kRegister, {200, R"({"data": {"device_id": "dev-new"}})"});
  const auto config = start(R"({"backend_url": ")" + backend.url() + R"("})");
  ScriptedAnswer old_answer{200, R"({"data": {"device_id": "dev-old"}})"};
  // While the request to the old backend is out, the administrator settings name the new one:
  // the address changes and the identity goes in one step, as their save does it.
  old_answer.before_answer = [&] {
    config->with_file_write_lock([&] {
      std::lock_guard guard(config->_lock);
      config->backend_url.set(next.url());
      config->device_id.set("");
    });
  };
  backend.answer("POST", kRegister, old_answer);

  EXPECT_FALSE(testing::access(*config)._register_if_needed());
  EXPECT_EQ(config->device_id.get(), "") << "the old backend's identity is kept";
  EXPECT_EQ(read_file(dir / "config.json").find("dev-old"), std::string::npos)
      << read_file(dir / "config.json");

  EXPECT_TRUE(testing::access(*config)._register_if_needed());
  EXPECT_EQ(config->device_id.get(), "dev-new");
  const auto saved = Json::parse(read_file(dir / "config.json"));
  EXPECT_EQ(saved["backend_url"], next.url());
  EXPECT_EQ(saved["device_id"], "dev-new");
  EXPECT_EQ(next.requests_to(kRegister).size(), 1u);
}

}  // namespace
}  // namespace halvenor
