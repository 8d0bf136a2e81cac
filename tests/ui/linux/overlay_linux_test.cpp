// The overlay on a Linux desktop: without a display it cannot start, and its warning sound is
// the bell of its own interpreter (there is no system sound alias here).

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/agent_cache.h"
#include "support/env_override.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/ui_display.h"
#include "ui/agent_overlay.h"
#include "ui/overlay_access.h"

namespace halvenor {
namespace {

using testing::FakePlatform;
using testing::LogCapture;
using testing::TempDir;

class OverlayLinux : public ::testing::Test {
 protected:
  TempDir dir;
  FakePlatform platform;
  LogCapture log;
  AgentConfig config{platform.services, dir.path()};
  CacheManager cache{config, platform.clock};
  UsageMonitor monitor{config, cache, platform.services};
};

TEST_F(OverlayLinux, WithoutADisplayRunFailsWithTksReasonAndKeepsNoInterpreter) {
  testing::EnvOverride no_display("DISPLAY", std::nullopt);
  TimeOverlay overlay(config, monitor);
  try {
    overlay.run();
    FAIL() << "run() came back without a display";
  } catch (const tk::TkError& e) {
    EXPECT_NE(std::string(e.what()).find("display"), std::string::npos) << e.what();
  }
  EXPECT_EQ(overlay.root, nullptr);
  EXPECT_FALSE(log.contains("Overlay window created"));
}

TEST_F(OverlayLinux, DefaultSoundRingsTheOverlaysOwnBellAndIgnoresItsFailure) {
  halvenor::testing::ensure_ui_display();
  // The display passes only, fired by hand; blink steps are dropped.
  std::vector<std::function<void()>> passes;
  OverlayHooks hooks;  // the default sound
  hooks.after = [&](int milliseconds, std::function<void()> operation) {
    if (milliseconds == TimeOverlay::PASS_INTERVAL) {
      passes.push_back(std::move(operation));
    }
  };
  StateUpdate far;
  far.remaining_minutes = std::optional<Number>(Number::integer(30));
  config.update_state(far);
  config.policy_known = true;
  TimeOverlay overlay(config, monitor, hooks);
  TestAccess<TimeOverlay>{overlay}._create_window();
  tk::Interpreter& tk = *overlay.root;

  // The interpreter's bell is swapped for a counter, then for one that fails.
  int bells = 0;
  bool failing = false;
  const std::string counter = tk.add_command([&](const tk::Words&) -> std::string {
    ++bells;
    if (failing) {
      throw std::runtime_error("no bell");
    }
    return "";
  });
  tk.call({"rename", "bell", ""});
  tk.call({"rename", counter, "bell"});

  StateUpdate near;
  near.remaining_minutes = std::optional<Number>(Number::integer(3));
  config.update_state(near);
  ASSERT_EQ(passes.size(), 1u);
  auto next = passes.back();
  passes.clear();
  log.clear();
  next();
  EXPECT_EQ(bells, 1);

  failing = true;
  near.remaining_minutes = std::optional<Number>(Number::integer(2));
  config.update_state(near);
  ASSERT_EQ(passes.size(), 1u);
  next = passes.back();
  passes.clear();
  next();
  EXPECT_EQ(bells, 2);
  EXPECT_EQ(tk.option(".label", "-text"), "剩余 2 分钟") << "the pass went on after the bell";
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

}  // namespace
}  // namespace halvenor
