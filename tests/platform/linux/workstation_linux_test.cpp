// The Linux workstation's lock and lock-screen check, with fake helper programs (loginctl,
// xdg-screensaver) as the only things on PATH, and its answers without a usable display.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/linux/linux_platform.h"
#include "support/env_override.h"
#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::EnvOverride;
using halvenor::testing::read_file;
using halvenor::testing::TempDir;
using halvenor::testing::write_file;

void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

class WorkstationLinuxTest : public ::testing::Test {
 protected:
  WorkstationLinuxTest() : path_("PATH", dir_.path().string()), display_("DISPLAY", std::nullopt) {}

  // A fake helper that records "name arguments" in the shared log, then runs the body.
  void fake(const std::string& name, const std::string& body) {
    write_script(dir_ / name, "echo \"" + name + " $*\" >> '" + log_path().string() + "'\n" + body);
  }
  std::filesystem::path log_path() const { return dir_ / "calls.log"; }
  std::string calls() const {
    return std::filesystem::exists(log_path()) ? read_file(log_path()) : "";
  }

  TempDir dir_;
  EnvOverride path_;
  EnvOverride display_;
  LinuxProcessRunner runner_;
  LinuxWorkstation workstation_{runner_};
};

TEST_F(WorkstationLinuxTest, LockUsesLogindThenTheScreenSaver) {
  struct Case {
    std::optional<std::string> loginctl;  // script body; nullopt: not installed
    std::optional<std::string> screensaver;
    bool locked;
    std::string calls;
  };
  const Case cases[] = {
      {"exit 0", "exit 0", true, "loginctl lock-session\n"},
      {"exit 1", "exit 0", true, "loginctl lock-session\nxdg-screensaver lock\n"},
      {std::nullopt, "exit 0", true, "xdg-screensaver lock\n"},
      {"exit 1", "exit 4", false, "loginctl lock-session\nxdg-screensaver lock\n"},
      {std::nullopt, std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir_ / "loginctl");
    std::filesystem::remove(dir_ / "xdg-screensaver");
    std::filesystem::remove(log_path());
    if (c.loginctl) {
      fake("loginctl", *c.loginctl);
    }
    if (c.screensaver) {
      fake("xdg-screensaver", *c.screensaver);
    }
    EXPECT_EQ(workstation_.lock(), c.locked) << c.calls;
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(WorkstationLinuxTest, ReportsTheLockScreenWhileLogindSaysLocked) {
  struct Case {
    std::optional<std::string> session_id;
    std::string output;
    int exit_code;
    std::string expected_class;
    std::string expected_session;
  };
  const Case cases[] = {
      {"7", "yes\n", 0, "LockScreen", "7"},
      {std::nullopt, "yes\n", 0, "LockScreen", "auto"},
      {"", "  yes \n", 0, "LockScreen", "auto"},
      {"c2", "no\n", 0, "", "c2"},
      {"7", "", 0, "", "7"},
      {"7", "yes\n", 1, "", "7"},
      {"7", "yesterday\n", 0, "", "7"},
      // An id that looks like an option stays the session id: it comes after "--".
      {"--host=elsewhere", "yes\n", 0, "LockScreen", "--host=elsewhere"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(log_path());
    fake("loginctl", "printf '" + c.output + "'\nexit " + std::to_string(c.exit_code));
    EnvOverride session("XDG_SESSION_ID", c.session_id);
    EXPECT_EQ(workstation_.foreground_window_class(), c.expected_class) << c.output;
    EXPECT_EQ(calls(),
              "loginctl show-session -p LockedHint --value -- " + c.expected_session + "\n");
  }
}

TEST_F(WorkstationLinuxTest, GivesNothingWithoutAUsableDisplay) {
  const std::optional<std::string> displays[] = {std::nullopt, ":9999", "not a display"};
  for (const auto& display : displays) {
    EnvOverride set_display("DISPLAY", display);
    // Without loginctl on PATH the lock state is unknown, so X11 is asked.
    EXPECT_EQ(workstation_.foreground_window_class(), "") << display.value_or("(unset)");
  }
}

}  // namespace
}  // namespace halvenor::platform
