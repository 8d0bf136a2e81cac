// The installer hand-off as it happens on the child's machine: a process hands over and ends
// with code 0, its shell script outlives it, starts the installer through (a stand-in for)
// pkexec and writes the flag, and the agent started next reports the update.
#include <fstream>

#include "process/process_support.h"
#include "support/private_session_bus.h"
#include "update/upgrade_handoff.h"

namespace halvenor::testing {
namespace {

TEST(HandOffProcessTest, TheScriptOutlivesTheAgentAndTheNextStartReportsTheUpdate) {
  Sandbox sandbox;
  const fs::path temp = sandbox.root() / "tmp";
  const fs::path default_config = sandbox.home() / ".halvenor";
  fs::create_directories(temp);
  fs::create_directories(default_config);
  const fs::path installer = sandbox.root() / "share" / "Halvenor_Setup-1.0.2.deb";
  fs::create_directories(installer.parent_path());
  write_file(installer, "a Debian package");
  write_file(default_config / "config.json", "{}");
  const fs::path record = sandbox.root() / "pkexec-arguments";
  // The stand-in records its arguments, then waits until the script that started it has ended
  // and tells whether its own parent is still the one it started with: pkexec refuses to work
  // for a process whose parent has gone.
  sandbox.install_tool("pkexec",
                       "#!/bin/sh\n"
                       "parent=$PPID\n"
                       "script=$(cut -d' ' -f4 /proc/$parent/stat)\n"
                       "printf '%s\\n' \"$@\" > '" +
                           record.string() +
                           ".part'\n"
                           "i=0\n"
                           "while [ -e /proc/$script ] && [ $i -lt 600 ]; do sleep 0.1; "
                           "i=$((i+1)); done\n"
                           "if [ \"$(cut -d' ' -f4 /proc/$$/stat)\" = \"$parent\" ] && "
                           "[ -e /proc/$parent ]; then echo 'parent kept' >> '" +
                           record.string() +
                           ".part'; fi\n"
                           "mv '" +
                           record.string() + ".part' '" + record.string() + "'\n");

  ChildProcess hand_off(HALVENOR_HANDOFF_CHILD_PATH,
                        {installer.string(), temp.string(), default_config.string(), "/usr/bin",
                         (sandbox.bin_dir() / "pkexec").string(), "/nonexistent", "200", "300"},
                        sandbox.environment(), sandbox.root() / "hand-off");
  EXPECT_EQ(hand_off.wait_for_exit(std::chrono::seconds(60)), 0)
      << read_if_present(hand_off.stdout_path()) << read_if_present(hand_off.stderr_path());

  const fs::path copy = temp / "Halvenor_Setup-1.0.2.deb";
  EXPECT_EQ(read_file(copy), "a Debian package");
  EXPECT_EQ(read_file(default_config / "config.json.old"), "{}");
  EXPECT_EQ(read_file(temp / "halvenor_upgrade.sh"),
            shell_upgrade_script(copy.string(), default_config.string(),
                                 (sandbox.bin_dir() / "pkexec").string(),
                                 {std::chrono::milliseconds(200), std::chrono::milliseconds(300)}));
  const std::string output = read_if_present(hand_off.stdout_path());
  EXPECT_NE(output.find("Copied installer to " + copy.string()), std::string::npos) << output;
  EXPECT_NE(output.find("Upgrade launched from " + copy.string()), std::string::npos) << output;

  // The script runs on after the process that started it has gone.
  ASSERT_TRUE(wait_for_file_content(default_config / "upgraded.flag", "done", kStartTimeout));
  EXPECT_EQ(read_file(default_config / "upgraded.flag"), "done");
  ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, kStartTimeout));
  EXPECT_EQ(read_file(record),
            "/usr/bin/apt-get\ninstall\n--yes\n--reinstall\n" + copy.string() + "\nparent kept\n");

  // The next agent, whose configuration folder is the default one, reports the update once.
  NotificationDesktop bus(sandbox.root());
  auto agent = sandbox.start(
      {}, {{"HALVENOR_CONFIG_DIR", std::nullopt}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  const fs::path log_path = Sandbox::log_path_in(default_config);
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& call : bus.received()) {
          if (call["summary"] == "更新完成") {
            return true;
          }
        }
        return false;
      },
      kStartTimeout))
      << read_if_present(log_path);
  ASSERT_TRUE(wait_until([&] { return !fs::exists(default_config / "upgraded.flag"); }));
  agent->interrupt();
  EXPECT_EQ(agent->wait_for_exit(kExitTimeout), 0) << read_if_present(log_path);
}

TEST(HandOffProcessTest, AHandOffThatCannotStartItsScriptReturnsAndTheProcessGoesOn) {
  Sandbox sandbox;
  const fs::path installer = sandbox.root() / "Halvenor_Setup-1.0.2.deb";
  write_file(installer, "package");
  // The temporary folder is missing: neither the copy nor the script can be written there.
  ChildProcess hand_off(HALVENOR_HANDOFF_CHILD_PATH,
                        {installer.string(), (sandbox.root() / "no-temp").string(),
                         (sandbox.home() / ".halvenor").string(), "/usr/bin", "/usr/bin/pkexec",
                         "/nonexistent", "0", "0"},
                        sandbox.environment(), sandbox.root() / "hand-off");
  EXPECT_EQ(hand_off.wait_for_exit(std::chrono::seconds(60)), 3);
  const std::string output = read_if_present(hand_off.stdout_path());
  EXPECT_NE(output.find("Failed to copy installer to local temp: "), std::string::npos) << output;
  EXPECT_NE(output.find("Upgrade failed: "), std::string::npos) << output;
}

}  // namespace
}  // namespace halvenor::testing
