// The installer hand-off under Wine: the process ends with code 0 after writing the seven-line
// script and starting the script host, a stand-in that records its argument; without a script
// host, the agent's own executable stands in for the script, starts the installer elevated and
// writes the flag.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/text.h"
#include "platform/windows/windows_platform.h"
#include "support/bounded_wait.h"
#include "support/temp_dir.h"
#include "support/windows/win32_test_support.h"
#include "update/upgrade_handoff.h"

namespace halvenor::testing {
namespace {

namespace fs = std::filesystem;

class HandOffUnderWineTest : public ::testing::Test {
 protected:
  HandOffUnderWineTest() {
    fs::create_directories(temp());
    fs::create_directories(config());
    fs::create_directories(system());
    fs::create_directories(share());
    write_file(config() / "config.json", R"({"backend_url": "http://x"})");
    stamp = fs::last_write_time(config() / "config.json") - std::chrono::hours(48);
    fs::last_write_time(config() / "config.json", stamp);
    // The installer is a stand-in too: started elevated, it records its arguments.
    fs::copy_file(recorder, share() / kInstaller);
  }

  fs::path temp() const { return dir / "temp"; }
  fs::path config() const { return dir / "home" / ".halvenor"; }
  fs::path system() const { return dir / "system32"; }
  fs::path share() const { return dir / "share"; }

  // Runs the hand-off in a process of its own: its exit code, or -1 when it could not run.
  int hand_off(const fs::path& own_executable, const std::string& waits_ms) {
    const auto result = platform::WindowsProcessRunner().run(
        path_to_utf8(host_program_path(HALVENOR_HANDOFF_CHILD_PATH)),
        {path_to_utf8(share() / kInstaller), path_to_utf8(temp()), path_to_utf8(config()),
         path_to_utf8(system()), "/usr/bin/pkexec", path_to_utf8(own_executable), waits_ms,
         waits_ms},
        120);
    if (!result) {
      ADD_FAILURE() << result.error();
      return -1;
    }
    output = result.value().standard_output;
    return result.value().exit_code;
  }

  static constexpr char kInstaller[] = "Halvenor_Setup-1.0.2.exe";
  TempDir dir;
  fs::path recorder = host_program_path(HALVENOR_RECORD_ARGUMENTS_PATH);
  fs::file_time_type stamp;
  std::string output;
};

TEST_F(HandOffUnderWineTest, WritesTheScriptStartsTheScriptHostAndEndsWithZero) {
  fs::copy_file(recorder, system() / "wscript.exe");

  ASSERT_EQ(hand_off("C:\\nowhere\\halvenor-agent.exe", "2000"), 0) << output;

  const fs::path copy = temp() / kInstaller;
  const fs::path script = temp() / "halvenor_upgrade.vbs";
  EXPECT_EQ(read_file(copy), read_file(recorder));
  EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(share() / kInstaller));
  EXPECT_EQ(read_file(config() / "config.json.old"), R"({"backend_url": "http://x"})");
  EXPECT_EQ(fs::last_write_time(config() / "config.json.old"), stamp);
  // The script's bytes: seven lines, CR LF, the folder's backslashes doubled (ASCII paths read
  // the same in every ANSI code page).
  const std::string bytes = read_file(script);
  EXPECT_EQ(bytes, vbscript_upgrade_script(
                       path_to_utf8(copy), path_to_utf8(config()),
                       {std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)}));
  std::string doubled;
  for (const char c : path_to_utf8(config())) {
    doubled += c == '\\' ? "\\\\" : std::string(1, c);
  }
  EXPECT_NE(bytes.find("flag = \"" + doubled + "\\upgraded.flag\"\r\n"), std::string::npos)
      << bytes;
  EXPECT_NE(output.find("Upgrade launched from " + path_to_utf8(copy)), std::string::npos)
      << output;

  // The script host outlives the hand-off: its one argument is the script.
  ASSERT_TRUE(wait_until([&] { return fs::exists(system() / "wscript.exe.args"); },
                         std::chrono::seconds(60)));
  EXPECT_EQ(read_file(system() / "wscript.exe.args"), path_to_utf8(script) + "\n");
}

TEST_F(HandOffUnderWineTest, WithoutAScriptHostTheAgentItselfFinishesTheUpgrade) {
  // The agent's own option, with the waits shortened: the same elevated start, the same flag.
  ASSERT_EQ(hand_off(host_program_path(HALVENOR_AGENT_PATH), "0"), 0) << output;
  EXPECT_NE(output.find("wscript.exe is not in "), std::string::npos) << output;

  const fs::path copy = temp() / kInstaller;
  ASSERT_TRUE(
      wait_until([&] { return fs::exists(config() / "upgraded.flag"); }, std::chrono::seconds(60)));
  EXPECT_EQ(read_file(config() / "upgraded.flag"), "done");
  fs::path record = copy;
  record += ".args";
  ASSERT_TRUE(wait_until([&] { return fs::exists(record); }, std::chrono::seconds(60)));
  EXPECT_EQ(read_file(record), "/VERYSILENT\n/SUPPRESSMSGBOXES\n");
}

}  // namespace
}  // namespace halvenor::testing
