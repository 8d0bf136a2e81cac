// Tk on two threads in turn, as the agent has it: the overlay's thread opens the display, its
// window fails, and the thread hands back its Tcl and ends; later the UI worker, starting Tk on
// its own thread, opens a settings window on the same display. Each case runs in a test program
// of its own under CTest, so the worker's first window is the one opened here.

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/agent_main.h"
#include "backend/agent_cache.h"
#include "config/agent_config.h"
#include "enforce/agent_monitor.h"
#include "support/bounded_wait.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/ui_display.h"
#include "ui/agent_overlay.h"
#include "ui/agent_reconfig.h"
#include "ui/settings_session.h"

namespace halvenor {
namespace {

// How far the overlay's window got before it failed.
enum class OverlayEnd {
  // Its first display pass cannot schedule the next: the window fails while being built, with
  // the display open and every widget made.
  kFailsWhileBuilt,
  // Shown and drawn on the screen, then destroyed from outside; the window built again in its
  // place fails as above.
  kFailsWhenBuiltAgain,
};

void PrintTo(OverlayEnd end, std::ostream* out) {
  *out << (end == OverlayEnd::kFailsWhileBuilt ? "FailsWhileBuilt" : "FailsWhenBuiltAgain");
}

class TkThreadsInTurn : public ::testing::TestWithParam<OverlayEnd> {};

TEST_P(TkThreadsInTurn, ASettingsWindowOpensAfterTheOverlayThreadEnded) {
  testing::ensure_ui_display();
  testing::TempDir dir;
  testing::FakePlatform platform;
  testing::LogCapture log;
  AgentConfig config(platform.services, dir.path());
  CacheManager cache(config, platform.clock);
  UsageMonitor monitor(config, cache, platform.services);
  // Within the reminder lead, so that the window shows.
  config.policy_known = true;
  StateUpdate near;
  near.remaining_minutes = std::optional<Number>(Number::integer(3));
  config.update_state(near);

  std::unique_ptr<TimeOverlay> overlay;
  OverlayHooks hooks;
  bool destroyed = GetParam() == OverlayEnd::kFailsWhileBuilt;
  hooks.after = [&](int, std::function<void()> pass) {
    if (destroyed) {
      throw std::runtime_error("no timer");
    }
    // Each display pass goes on as usual until one finds the window drawn on the screen.
    overlay->root->after(10, [&, pass] {
      if (overlay->root->call({"winfo", "ismapped", ".label"}) != "1") {
        pass();
        return;
      }
      overlay->root->call({"update"});
      destroyed = true;
      overlay->root->call({"destroy", "."});
    });
  };
  overlay = std::make_unique<TimeOverlay>(config, monitor, hooks);
  // The agent's overlay thread, to its end.
  std::thread overlay_thread([&] { run_overlay(*overlay); });
  testing::join_within(overlay_thread, "the overlay thread");
  EXPECT_TRUE(log.contains("Overlay window could not be created: no timer"));

  testing::SettingsSession session([&] {
    return std::make_unique<agent_reconfig::ConfigWindow>(dir.path() / "config.json",
                                                          platform.secrets, &config,
                                                          agent_reconfig::ConfigWindow::MODE_ADMIN);
  });
  ASSERT_TRUE(session.opened());
  // Drawn on the screen, fonts and all, before it is closed.
  EXPECT_TRUE(testing::wait_until([&] {
    return session.driver.call({"winfo", "ismapped", ".main.buttons.cancel"}) == "1";
  }));
  session.driver.call({"update"});
  session.press_button(".main.buttons.cancel");
  EXPECT_EQ(session.result(), std::optional<bool>(false));
}

INSTANTIATE_TEST_SUITE_P(Ends, TkThreadsInTurn,
                         ::testing::Values(OverlayEnd::kFailsWhileBuilt,
                                           OverlayEnd::kFailsWhenBuiltAgain),
                         [](const auto& test_case) {
                           return test_case.param == OverlayEnd::kFailsWhileBuilt
                                      ? std::string("FailsWhileBuilt")
                                      : std::string("FailsWhenBuiltAgain");
                         });

}  // namespace
}  // namespace halvenor
