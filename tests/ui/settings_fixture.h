// The fixture of the settings windows' tests: a configuration folder, the fake platform, the
// running configuration made on demand, and a window opened on the UI worker.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/agent_config.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/ui_display.h"
#include "ui/agent_reconfig.h"
#include "ui/settings_session.h"

namespace halvenor::testing {

// Fields a child or an administrator might type that would run code, read a variable or break a
// script if they were ever pasted into one.
inline const std::string kHostile = "[exit] $x {";

// The protected form of "pw" with the tests' protector ("FAKE[kid]" and the text reversed).
inline const std::string kProtectedPw = "dpapi:RkFLRVtraWRdd3A=";

inline std::string settings_file_text(const std::filesystem::path& path) {
  return std::filesystem::exists(path) ? read_file(path) : std::string("(no file)");
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override { ensure_ui_display(); }

  std::filesystem::path config_path() const { return dir / "config.json"; }
  std::filesystem::path cache_path() const { return dir / "policy_cache.json"; }

  AgentConfig& agent() {
    if (!config) {
      config = std::make_unique<AgentConfig>(platform.services, dir.path());
    }
    return *config;
  }

  // `between_read_and_write` runs inside each save of the window, after it read the file and
  // before it writes it.
  std::unique_ptr<SettingsSession> open(const std::string& mode, bool attached,
                                        std::optional<std::filesystem::path> path = std::nullopt,
                                        std::function<void()> between_read_and_write = {}) {
    AgentConfig* const attached_config = attached ? &agent() : nullptr;
    const std::filesystem::path window_path = path.value_or(config_path());
    auto session = std::make_unique<SettingsSession>([=, this] {
      auto window = std::make_unique<agent_reconfig::ConfigWindow>(window_path, platform.secrets,
                                                                   attached_config, mode);
      if (between_read_and_write) {
        TestAccess<agent_reconfig::ConfigWindow>{*window}.set_between_read_and_write(
            between_read_and_write);
      }
      return window;
    });
    EXPECT_TRUE(session->opened()) << "the settings window never opened";
    return session;
  }

  std::string text_of(SettingsSession& session, const std::string& widget) {
    return session.driver.call({widget, "cget", "-text"});
  }

  TempDir dir;
  FakePlatform platform;
  std::unique_ptr<AgentConfig> config;
  LogCapture log;
};

}  // namespace halvenor::testing
