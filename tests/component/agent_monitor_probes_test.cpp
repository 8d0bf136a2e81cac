#include <gtest/gtest.h>

#include "backend/agent_cache.h"
#include "config/current_user.h"
#include "enforce/agent_monitor.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_access.h"

namespace halvenor {
namespace {

using testing::FakePlatform;
using testing::FakeProcessRunner;
using testing::LogCapture;
using testing::TempDir;

struct NameCase {
  const char* name;
  const char* output;
  std::optional<std::string> expected;
};

class WhoamiParseTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(WhoamiParseTest, TakesTheBareAccountName) {
  EXPECT_EQ(parse_whoami_output(GetParam().output), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    CapturedOutput, WhoamiParseTest,
    ::testing::Values(NameCase{"ComputerAndUser", "desktop-7f3k\\xiaoming\r\n", "xiaoming"},
                      NameCase{"NestedDomain", "AD\\SUB\\kid\r\n", "kid"},
                      NameCase{"BareName", "kid\n", "kid"},
                      NameCase{"BlankLine", "  \r\n", std::nullopt},
                      NameCase{"NoOutput", "", std::nullopt},
                      NameCase{"ErrorMessage", "ERROR: Access is denied.\r\n", std::nullopt},
                      // A backslash wins over the error check.
                      NameCase{"BackslashWinsOverError", "ERROR\\odd\r\n", "odd"},
                      NameCase{"ChineseName", "小明\r\n", "小明"}),
    [](const auto& param_info) { return param_info.param.name; });

class WmicUserParseTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(WmicUserParseTest, TakesTheLineAfterTheHeaderEvenWhenBlank) {
  EXPECT_EQ(parse_wmic_username(GetParam().output), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    CapturedOutput, WmicUserParseTest,
    ::testing::Values(NameCase{"ComputerAndUser", "UserName\r\nPC\\kid\r\n\r\n", "kid"},
                      NameCase{"BareNameWithTrailingBlanks", "UserName  \nkid  \n", "kid"},
                      // wmic's CR CR LF makes the second line blank: the answer is empty.
                      NameCase{"CarriageReturnTwice", "UserName\r\r\nPC\\kid\r\r\n", ""},
                      NameCase{"BlankSecondLine", "UserName\r\n   \r\nPC\\kid\r\n", ""},
                      NameCase{"HeaderOnly", "UserName\r\n", std::nullopt},
                      NameCase{"NoOutput", "", std::nullopt}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(CurrentUserTest, AsksWhoamiThenWmic) {
  LogCapture log;
  struct Case {
    std::optional<std::string> whoami;  // nothing: the tool is missing
    std::optional<std::string> wmic;
    std::string expected;
    int wmic_calls;
  };
  const std::vector<Case> cases = {
      {"pc\\kid\r\n", "UserName\r\nPC\\other\r\n", "kid", 0},
      {"", "UserName\r\nPC\\kid\r\n", "kid", 1},
      {"ERROR: no\r\n", "UserName\r\n\r\n", "", 1},
      {std::nullopt, "UserName\r\nkid\r\n", "kid", 1},
      {"", "UserName\r\n", "", 1},
  };
  for (const auto& c : cases) {
    FakeProcessRunner processes;
    if (c.whoami)
      processes.answer("whoami", *c.whoami);
    if (c.wmic)
      processes.answer("wmic", *c.wmic);
    EXPECT_EQ(get_current_username(processes), c.expected);
    int wmic_calls = 0;
    for (const auto& call : processes.calls()) {
      if (call.program == "wmic") {
        ++wmic_calls;
        EXPECT_EQ(call.arguments, (std::vector<std::string>{"computersystem", "get", "username"}));
      }
      EXPECT_EQ(call.timeout, 5.0);
    }
    EXPECT_EQ(wmic_calls, c.wmic_calls);
  }
}

TEST(CurrentUserTest, BothToolsMissingGiveEmptyWithOneDebugAndOneWarning) {
  LogCapture log;
  FakeProcessRunner processes;
  EXPECT_EQ(get_current_username(processes), "");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[DEBUG] Monitor: whoami failed: cannot run 'whoami': No such file or directory",
                "[WARNING] Monitor: Failed to get username via wmic: cannot run 'wmic': No such "
                "file or directory"}));
}

TEST(IdleArithmeticTest, WrapsModuloTwoToThe32AndALaterInputIsNoIdleTime) {
  struct Case {
    std::uint32_t last_input, now, idle;
  };
  const Case cases[] = {
      {4'294'967'000u, 704u, 1000u},  // the counter wrapped in between
      {1000u, 181'000u, 180'000u},
      {5u, 5u, 0u},
      // Input that came after the tick was read, or a last-input tick derived from a later
      // reading, lies in the future: no idle time, not 49.7 days of it.
      {1003u, 1000u, 0u},
      {2u, 4'294'967'290u, 0u},  // the same across the wrap
      {0u, 0x7FFF'FFFFu, 0x7FFF'FFFFu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(idle_milliseconds(c.last_input, c.now), c.idle) << c.last_input << " -> " << c.now;
  }
}

class UsageMonitorProbeTest : public ::testing::Test {
 protected:
  UsageMonitorProbeTest()
      : config(platform.services, dir.path()),
        cache(config, platform.clock),
        monitor(config, cache, platform.services) {
    TestAccess<UsageMonitor>::forget_session_kind();
  }
  ~UsageMonitorProbeTest() override { TestAccess<UsageMonitor>::forget_session_kind(); }

  TempDir dir;
  FakePlatform platform;
  LogCapture log;
  AgentConfig config;
  CacheManager cache;
  UsageMonitor monitor;
};

TEST_F(UsageMonitorProbeTest, IdleThresholdIsTheConfiguredMinutesAtBuildTime) {
  EXPECT_EQ(monitor.idle_threshold, 180.0);
}

TEST_F(UsageMonitorProbeTest, IdleOnlyBeyondTheThresholdAndNotWithAFullScreenWindow) {
  platform.workstation.set_session_client("");
  struct Case {
    std::uint32_t last_input, now;
    bool full_screen;
    bool idle;
  };
  const std::vector<Case> cases = {
      {1000, 181'000, false, false},           // exactly 180 s: not idle
      {1000, 181'001, false, true},            // 180.001 s: idle
      {1000, 181'001, true, false},            // full screen counts as use
      {4'294'967'000u, 704, false, false},     // 1 s across the wrap
      {4'294'967'000u, 180'705, false, true},  // 180.001 s across the wrap
  };
  for (const auto& c : cases) {
    platform.workstation.set_ticks(c.last_input, c.now);
    if (c.full_screen) {
      platform.workstation.set_foreground_rect(platform::Workstation::Rect{0, 0, 1920, 1080});
      platform.workstation.set_foreground("UnityWndClass");
    } else {
      platform.workstation.set_foreground_rect(std::nullopt);
    }
    EXPECT_EQ(testing::access(monitor)._is_idle(), c.idle) << c.last_input << " -> " << c.now;
  }
}

TEST_F(UsageMonitorProbeTest, InputWhileTheProbeAsksIsUseNotIdleness) {
  platform.workstation.set_session_client("");
  platform.workstation.set_ticks(0, 1'000'000);
  struct Case {
    std::uint32_t idle_milliseconds;   // as the display server measures it when asked
    std::uint32_t probe_milliseconds;  // how far the tick count moves while it is asked
    bool idle;
  };
  const Case cases[] = {
      {2, 5, false},  // typed 2 ms before the answer, 3 ms after the tick was read
      {0, 40, false},
      {30, 5, false},
      {180'010, 5, true},  // 180.005 s before the tick was read
  };
  for (const Case& c : cases) {
    platform.workstation.set_input_probe(c.idle_milliseconds, c.probe_milliseconds);
    EXPECT_EQ(testing::access(monitor)._is_idle(), c.idle) << c.idle_milliseconds << " ms idle";
  }
}

TEST_F(UsageMonitorProbeTest, RemoteSessionIsNeverIdleAndAskedOnlyOnce) {
  platform.workstation.set_session_client("PARENT-LAPTOP");
  platform.workstation.set_ticks(0, 4'000'000'000u);
  EXPECT_FALSE(testing::access(monitor)._is_idle());
  EXPECT_EQ(platform.workstation.probe_calls("last_input_tick"), 0);
  EXPECT_EQ(platform.workstation.probe_calls("foreground_window"), 0);
  // Becoming a console session later changes nothing for this process.
  platform.workstation.set_session_client("");
  EXPECT_FALSE(testing::access(monitor)._is_idle());
  EXPECT_TRUE(testing::access(monitor)._is_rdp_session());
  EXPECT_EQ(platform.workstation.probe_calls("session_client_name"), 1);
  EXPECT_EQ(log.count("Session type: RDP"), 1);
}

TEST_F(UsageMonitorProbeTest, SessionKindFromTheClientName) {
  struct Case {
    std::optional<std::string> client;
    bool remote;
  };
  for (const Case& c :
       std::vector<Case>{{"", false}, {"  \t", false}, {std::nullopt, false}, {"HOME-PC", true}}) {
    TestAccess<UsageMonitor>::forget_session_kind();
    log.clear();
    platform.workstation.set_session_client(c.client);
    EXPECT_EQ(testing::access(monitor)._is_rdp_session(), c.remote);
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("[INFO] Monitor: Session type: ") +
                                                    (c.remote ? "RDP" : "Console")});
  }
}

TEST_F(UsageMonitorProbeTest, FullScreenNeedsTheWholeScreenAndAnApplicationClass) {
  using Rect = platform::Workstation::Rect;
  platform.workstation.set_screen({1920, 1080});
  struct Case {
    std::optional<Rect> rect;
    std::string class_name;
    bool full;
  };
  const std::vector<Case> cases = {
      {Rect{0, 0, 1920, 1080}, "UnityWndClass", true},
      {Rect{-8, -8, 1928, 1088}, "Chrome_WidgetWin_1", true},  // larger, wherever it is
      {Rect{3000, 200, 4920, 1280}, "MediaPlayer", true},      // position is not looked at
      {Rect{0, 0, 1920, 1080}, "WorkerW", false},
      {Rect{0, 0, 1920, 1080}, "Progman", false},
      {Rect{0, 0, 1920, 1080}, "Shell_TrayWnd", false},
      {Rect{0, 0, 1920, 1080}, "DV2ControlHost", false},
      {Rect{0, 0, 1920, 1080}, "workerw", true},
      {Rect{0, 0, 1919, 1080}, "UnityWndClass", false},
      {Rect{0, 0, 1920, 1079}, "UnityWndClass", false},
      {std::nullopt, "UnityWndClass", false},
  };
  for (const auto& c : cases) {
    platform.workstation.set_foreground_rect(c.rect);
    platform.workstation.set_foreground(c.class_name);
    EXPECT_EQ(testing::access(monitor)._is_fullscreen_window(), c.full) << c.class_name;
  }
  // Class and rectangle come from one question about one window.
  platform.workstation.set_foreground_rect(Rect{0, 0, 1920, 1080});
  platform.workstation.set_foreground("UnityWndClass");
  const int before = platform.workstation.probe_calls("foreground_window");
  EXPECT_TRUE(testing::access(monitor)._is_fullscreen_window());
  EXPECT_EQ(platform.workstation.probe_calls("foreground_window"), before + 1);
  EXPECT_EQ(platform.workstation.probe_calls("foreground_window_class"), 0);

  // The lock screen of a locked session has no rectangle: never full screen, whatever plays
  // behind it.
  platform.workstation.set_foreground_rect(std::nullopt);
  platform.workstation.set_foreground("LockScreen");
  EXPECT_FALSE(testing::access(monitor)._is_fullscreen_window());

  platform.workstation.set_foreground_rect(Rect{0, 0, 1920, 1080});
  platform.workstation.fail_foreground_query(true);
  EXPECT_FALSE(testing::access(monitor)._is_fullscreen_window())
      << "a failing query is not full screen";
}

TEST_F(UsageMonitorProbeTest, TargetUserComparedWithoutCaseAndCurrentUserRemembered) {
  struct Case {
    std::string target;
    std::optional<std::string> whoami;
    bool active;
  };
  const std::vector<Case> cases = {
      {"Kid", "pc\\kid\r\n", true},
      {"kid", "pc\\other\r\n", false},
      {"", "pc\\anyone\r\n", true},
      {"", std::nullopt, false},
      {"PC\\kid", "pc\\kid\r\n", false},
      {"ÉLODIE", "pc\\élodie\r\n", true},
      // Every script's case, by the system's own mapping.
      {"İLKNUR", "pc\\ilknur\r\n", true},
      {"ＫＩＤ", "pc\\ｋｉｄ\r\n", true},
      {"ΆΝΝΑ", "pc\\άννα\r\n", true},
      {"小明", "pc\\小明\r\n", true},
      {"小明", "pc\\小红\r\n", false},
  };
  for (const auto& c : cases) {
    FakePlatform fresh;
    if (c.whoami)
      fresh.processes.answer("whoami", *c.whoami);
    config.target_username.set(c.target);
    UsageMonitor probe(config, cache, fresh.services);
    EXPECT_EQ(testing::access(probe)._is_target_user_active(), c.active) << c.target;
    EXPECT_EQ(config.current_username.get(),
              c.whoami ? parse_whoami_output(*c.whoami).value() : "");
  }
}

}  // namespace
}  // namespace halvenor
