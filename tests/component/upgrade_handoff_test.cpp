// The hand-off's script, byte for byte, and the agent's own stand-in for it.

#include "update/upgrade_handoff.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvenor {
namespace {

namespace fs = std::filesystem;
using testing::FakeLauncher;
using testing::TempDir;

// Pins the whole script, since a changed quote or line end could stop it from running. The Chr(34)
// on each side puts literal quote marks around the installer path, "runas" asks Windows for
// elevation and the final 0 hides the window. Only the folder in the flag line has its backslashes
// doubled; the installer path keeps single ones.
TEST(UpgradeScriptTest, VBScriptHasItsSevenLinesWithCrLfAndDoubledBackslashes) {
  EXPECT_EQ(
      vbscript_upgrade_script("C:\\Users\\kid\\AppData\\Local\\Temp\\Halvenor_Setup-1.0.2.exe",
                              "C:\\Users\\kid\\.halvenor"),
      "Set shell = CreateObject(\"Shell.Application\")\r\n"
      "WScript.Sleep 2000\r\n"
      "shell.ShellExecute Chr(34) & "
      "\"C:\\Users\\kid\\AppData\\Local\\Temp\\Halvenor_Setup-1.0.2.exe"
      "\" & Chr(34), \"/VERYSILENT /SUPPRESSMSGBOXES\", \"\", \"runas\", 0\r\n"
      "WScript.Sleep 30000\r\n"
      "Set fso = CreateObject(\"Scripting.FileSystemObject\")\r\n"
      "flag = \"C:\\\\Users\\\\kid\\\\.halvenor\\upgraded.flag\"\r\n"
      "fso.CreateTextFile(flag).Write(\"done\")\r\n");
}

// A single-quoted shell string cannot hold a single quote, so the one in it's becomes '\'': close
// the string, add an escaped quote, open it again. The & puts the install in the background, so
// the 30 seconds count from its start, and the flag is written whatever its exit status.
TEST(UpgradeScriptTest, ShellScriptQuotesWhatItIsGiven) {
  EXPECT_EQ(shell_upgrade_script("/tmp/it's/Halvenor_Setup-1.0.2.deb", "/home/kid/.halvenor",
                                 "/usr/bin/pkexec"),
            "#!/bin/sh\n"
            "# Written by the Halvenor agent: installs its update after the agent has ended.\n"
            "sleep 2\n"
            "('/usr/bin/pkexec' /usr/bin/apt-get install --yes --reinstall "
            "'/tmp/it'\\''s/Halvenor_Setup-1.0.2.deb'; :) &\n"
            "sleep 30\n"
            "printf done > '/home/kid/.halvenor/upgraded.flag'\n");
}

TEST(UpgradeScriptTest, ShorterWaitsForTests) {
  // The first wait comes before the installer, the second before the flag. WScript.Sleep takes
  // milliseconds and sleep takes seconds, so 250 ms must come out as 250 in one script and 0.25 in
  // the other.
  const HandOffWaits waits{std::chrono::milliseconds(250), std::chrono::milliseconds(0)};
  const std::string vbs = vbscript_upgrade_script("C:\\a.exe", "C:\\h", waits);
  // The start of the following statement is part of the search text, which ties each wait to its
  // place in the script.
  EXPECT_NE(vbs.find("WScript.Sleep 250\r\nshell"), std::string::npos) << vbs;
  EXPECT_NE(vbs.find("WScript.Sleep 0\r\nSet fso"), std::string::npos) << vbs;
  const std::string sh = shell_upgrade_script("/a.deb", "/h", "/usr/bin/pkexec", waits);
  EXPECT_NE(sh.find("\nsleep 0.25\n"), std::string::npos) << sh;
  EXPECT_NE(sh.find("\nsleep 0\nprintf"), std::string::npos) << sh;
}

TEST(UpgradeScriptTest, RefusesAPathTheScriptCannotCarry) {
  // A double quote would end the VBScript string early, and CR or LF would split the statement. In
  // the last path the hex escape stops at the dot, so the character is 0x01.
  for (const std::string& path : {std::string("C:\\a\"b.exe"), std::string("C:\\a\nb.exe"),
                                  std::string("C:\\a\rb.exe"), std::string("C:\\a\x01.exe")}) {
    const Result<std::string> script = upgrade_script(path, "C:\\home", "/usr/bin/pkexec");
    EXPECT_FALSE(script.ok()) << quoted_literal(path);
    // EXPECT_FALSE lets the test go on after a failure, so the error is read only when there is
    // one.
    if (!script.ok()) {
      EXPECT_NE(script.error().find("cannot carry"), std::string::npos) << script.error();
    }
  }
  // An apostrophe is no reason to refuse: it is plain text inside a VBScript string, and the shell
  // form escapes it.
  EXPECT_TRUE(upgrade_script("C:\\it's fine.exe", "C:\\home", "/usr/bin/pkexec").ok());
}

TEST(FinishUpgradeTest, StartsTheInstallerElevatedThenWritesTheFlag) {
  TempDir dir;
  FakeLauncher launcher;
  const std::string installer = path_to_utf8(dir / "Halvenor_Setup-1.0.2.exe");

  // The arguments are the option, the installer, the folder for the flag and the two waits, here
  // zero so that the test does not sleep.
  EXPECT_EQ(finish_upgrade({FINISH_UPGRADE_OPTION, installer, path_to_utf8(dir.path()), "0", "0"},
                           launcher, "/usr/bin/pkexec"),
            0);

  const auto elevated = launcher.elevated();
  // ASSERT, because elevated[0] below must exist.
  ASSERT_EQ(elevated.size(), 1U);
  EXPECT_EQ(elevated[0].installer, dir / "Halvenor_Setup-1.0.2.exe");
  EXPECT_EQ(elevated[0].elevator, "/usr/bin/pkexec");
  EXPECT_EQ(testing::read_file(dir / "upgraded.flag"), "done");
}

// The failure shows in the exit code, 1, and in the log, while the flag is still written.
TEST(FinishUpgradeTest, AnInstallerThatCannotStartStillGetsItsFlag) {
  // The script does not look at what the shell did either: the flag says that the hand-off ran.
  TempDir dir;
  FakeLauncher launcher;
  launcher.fail_elevated_with("refused");
  testing::LogCapture log;

  EXPECT_EQ(finish_upgrade({FINISH_UPGRADE_OPTION, "x.exe", path_to_utf8(dir.path()), "0", "0"},
                           launcher, "/usr/bin/pkexec"),
            1);
  EXPECT_EQ(testing::read_file(dir / "upgraded.flag"), "done");
  EXPECT_TRUE(log.contains("The installer could not be started: refused"));
}

TEST(FinishUpgradeTest, ABadCommandLineStartsNothing) {
  TempDir dir;
  const std::string folder = path_to_utf8(dir.path());
  // Covers missing arguments, a negative wait, one too large for 32 bits, one that is no number,
  // and a different option.
  const std::vector<std::vector<std::string>> bad = {
      {FINISH_UPGRADE_OPTION},
      {FINISH_UPGRADE_OPTION, "x.exe"},
      {FINISH_UPGRADE_OPTION, "x.exe", folder, "0"},
      {FINISH_UPGRADE_OPTION, "x.exe", folder, "0", "-1"},
      {FINISH_UPGRADE_OPTION, "x.exe", folder, "0", "99999999999"},
      {FINISH_UPGRADE_OPTION, "x.exe", folder, "abc", "0"},
      {"--other", "x.exe", folder},
  };
  for (const auto& arguments : bad) {
    // A new launcher for each row, so a start is blamed on the row that caused it.
    FakeLauncher launcher;
    EXPECT_EQ(finish_upgrade(arguments, launcher, "/usr/bin/pkexec"), 2)
        << ::testing::PrintToString(arguments);
    EXPECT_TRUE(launcher.elevated().empty());
  }
  // The rows share one folder, so a single check after the loop catches a flag left there by any
  // of them.
  EXPECT_FALSE(fs::exists(dir / "upgraded.flag"));
}

}  // namespace
}  // namespace halvenor
