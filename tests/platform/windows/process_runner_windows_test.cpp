// What only the Windows process runner has: the command line it builds, programs named without
// a folder taken from the system folder only (never found through the search path or beside the
// program), output in the ANSI code page, exit codes beyond one byte. The rest is in
// ../process_runner_test.cpp.

#include <windows.h>

#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/hard_arguments.h"
#include "platform/helpers/hex_text.h"
#include "platform/this_system.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"
#include "support/env_override.h"
#include "support/temp_dir.h"
#include "support/windows/system_tool_stand_in.h"
#include "support/windows/win32_test_support.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::bytes_of_hex;
using halvenor::testing::EnvOverride;
using halvenor::testing::hex_of;
using halvenor::testing::host_program_path;
using halvenor::testing::system_folder;
using halvenor::testing::TempDir;
using halvenor::testing::test_child_program;
using halvenor::testing::utf8_path;
using namespace std::string_literals;

const std::vector<std::string>& kHardArguments = halvenor::testing::hard_arguments();

// --- The command line ------------------------------------------------------------------------

std::vector<std::string> parsed_back(const std::wstring& command_line) {
  int count = 0;
  // The system's own parser is the judge, so the quoting is tested against the rules a started
  // program can apply to its command line.
  wchar_t** parsed = CommandLineToArgvW(command_line.c_str(), &count);
  std::vector<std::string> result;
  // A failed parse gives an empty list, which cannot equal the expected one, as that holds at
  // least the program.
  for (int i = 0; parsed != nullptr && i < count; ++i) {
    result.push_back(to_utf8(parsed[i]));
  }
  // The array and its strings are one block, freed by one call; LocalFree accepts null.
  LocalFree(parsed);
  return result;
}

TEST(CommandLine, ParsesBackToTheSameArguments) {
  // The second path has a space, so it must be quoted to come back as one argument.
  for (const std::string program : {"prog", "C:\\Program Files\\Halvenor\\tool.exe"}) {
    SCOPED_TRACE(program);
    const auto line = command_line_for(program, kHardArguments);
    ASSERT_TRUE(line.ok()) << line.error();
    std::vector<std::string> expected = {program};
    expected.insert(expected.end(), kHardArguments.begin(), kHardArguments.end());
    EXPECT_EQ(parsed_back(line.value()), expected) << to_utf8(line.value());
  }
}

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    std::wstring expected;
  };
  const Case cases[] = {
      {"prog", {}, L"prog"},
      {"prog", {"a", "b\\c"}, L"prog a b\\c"},
      {"prog", {""}, L"prog \"\""},
      {"prog", {"a b"}, L"prog \"a b\""},
      {"prog", {"end\\"}, L"prog end\\"},
      {"prog", {"a b\\"}, L"prog \"a b\\\\\""},
      {"prog", {"say \"hi\""}, L"prog \"say \\\"hi\\\"\""},
      {"prog", {"x\\\"y"}, L"prog \"x\\\\\\\"y\""},
      {"C:\\Program Files\\a.exe", {"x"}, L"\"C:\\Program Files\\a.exe\" x"},
  };
  for (const Case& c : cases) {
    const auto line = command_line_for(c.program, c.arguments);
    ASSERT_TRUE(line.ok()) << line.error();
    EXPECT_EQ(line.value(), c.expected);
  }
}

TEST(CommandLine, RefusesWhatNoCommandLineCanCarry) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    std::string error;
  };
  // The s suffix keeps the NUL and what follows it; without it "a\0b" would become just "a". A
  // quote is refused in the program name because the parser knows no escape there, while arguments
  // can carry one.
  const Case cases[] = {
      {"", {}, "no program given"},
      {"pro\"g", {}, "a program name cannot hold a quote"},
      {"prog", {"a\0b"s}, "a command line cannot carry a NUL character"},
      {"pr\0og"s, {}, "a command line cannot carry a NUL character"},
  };
  for (const Case& c : cases) {
    const auto line = command_line_for(c.program, c.arguments);
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error(), c.error);
  }
}

// --- Where a program named without a folder comes from --------------------------------------

struct ProgramPathCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::string program;
  std::string expected;
};

class SystemProgramPathTest : public ::testing::TestWithParam<ProgramPathCase> {};

// The system folder is passed in as text, so the expected paths do not depend on where this
// machine has its own.
TEST_P(SystemProgramPathTest, BareNamesComeFromTheSystemFolderOnly) {
  EXPECT_EQ(system_program_path(GetParam().program, "C:\\Windows\\System32"), GetParam().expected);
}

// wmic and powershell live in subfolders of the system folder. They are matched as whole names,
// without regard to case or a given .exe: WMIC.Exe becomes wbem\wmic.exe, but powershell_ise goes
// straight under the folder. Other bare names get .exe if they lack it. A backslash, a slash or a
// drive colon makes the name a path, which is returned unchanged.
INSTANTIATE_TEST_SUITE_P(
    Names, SystemProgramPathTest,
    ::testing::Values(
        ProgramPathCase{"Whoami", "whoami", "C:\\Windows\\System32\\whoami.exe"},
        ProgramPathCase{"Wmic", "wmic", "C:\\Windows\\System32\\wbem\\wmic.exe"},
        ProgramPathCase{"PowerShell", "powershell",
                        "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
        ProgramPathCase{"ToolWithExeAndCapitals", "WMIC.Exe",
                        "C:\\Windows\\System32\\wbem\\wmic.exe"},
        ProgramPathCase{"OtherToolGetsExe", "net", "C:\\Windows\\System32\\net.exe"},
        ProgramPathCase{"OtherToolWithExtension", "wscript.exe",
                        "C:\\Windows\\System32\\wscript.exe"},
        ProgramPathCase{"NameThatOnlyStartsLikeATool", "powershell_ise",
                        "C:\\Windows\\System32\\powershell_ise.exe"},
        ProgramPathCase{"FullPathAsGiven", "C:\\Tools\\whoami.exe", "C:\\Tools\\whoami.exe"},
        ProgramPathCase{"RelativePathAsGiven", ".\\whoami.exe", ".\\whoami.exe"},
        ProgramPathCase{"ForwardSlashPathAsGiven", "tools/whoami", "tools/whoami"},
        ProgramPathCase{"DriveRelativePathAsGiven", "D:whoami.exe", "D:whoami.exe"},
        ProgramPathCase{"NetworkPathAsGiven", "\\\\server\\share\\wmic.exe",
                        "\\\\server\\share\\wmic.exe"}),
    [](const auto& param_info) { return param_info.param.name; });

// A drive's root ends in a separator already; adding another would give D:\\whoami.exe.
TEST(SystemProgramPath, FolderWithATrailingSeparatorGetsNoSecond) {
  EXPECT_EQ(system_program_path("whoami", "D:\\"), "D:\\whoami.exe");
}

// --- Running programs --------------------------------------------------------------------------

class ProcessRunnerWindowsTest : public ::testing::Test {
 protected:
  // Runs after a test that ended in a failed ASSERT as well, so the check on children covers those
  // paths too.
  void TearDown() override { halvenor::testing::expect_children_collected(); }

  Result<ProcessOutput> run_child(std::vector<std::string> arguments, double timeout = 30) {
    return runner.run(utf8_path(test_child_program()), arguments, timeout);
  }

  WindowsProcessRunner runner;
  TempDir dir;
};

TEST_F(ProcessRunnerWindowsTest, OutputInTheAnsiCodePageBecomesUtf8) {
  const std::wstring text = L"caf\u00E9 \u00FC";
  BOOL lossy = FALSE;
  std::string ansi(32, '\0');
  // WC_NO_BEST_FIT_CHARS keeps the conversion from swapping in look-alike letters, such as a plain
  // e for the accented one. A character the code page lacks then sets lossy.
  const int size =
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                          ansi.data(), static_cast<int>(ansi.size()), nullptr, &lossy);
  // A UTF-8 code page ends up here too: the call rejects the lossy argument for it and returns 0.
  if (size <= 0 || lossy) {
    GTEST_SKIP() << "code page " << GetACP() << " cannot hold the sample text";
  }
  // The length passed in had no terminator, so size counts the text alone: 6 bytes in a
  // single-byte code page, cut from the buffer of 32.
  ansi.resize(static_cast<std::size_t>(size));
  // The bytes travel as hex, so converting the command line cannot alter them before the child
  // writes them out.
  auto result = run_child({"bytes", hex_of(ansi)});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().standard_output, "caf\xC3\xA9 \xC3\xBC");
}

TEST_F(ProcessRunnerWindowsTest, ReportsExitCodesBeyondOneByteWhole) {
  // 256 has a low byte of 0, so a code cut to one byte would read as success. 0xC0000005 is beyond
  // a signed int and is expected as -1073741819, the same 32 bits.
  for (unsigned long code : {256ul, 0xC0000005ul}) {
    SCOPED_TRACE(code);
    auto result = run_child({"exit", std::to_string(code)});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().exit_code, static_cast<int>(code));
  }
}

TEST_F(ProcessRunnerWindowsTest, RunsABareNameFromTheSystemFolder) {
  // No ".exe", no folder: cmd.exe of the system folder.
  auto result = runner.run("cmd", {"/c", "echo", "hello"}, 30);
  ASSERT_TRUE(result.ok()) << result.error();
  // cmd ends the line with CR LF, and the runner must hand over both bytes untranslated.
  EXPECT_EQ(result.value().standard_output, "hello\r\n");
  EXPECT_EQ(result.value().exit_code, 0);
}

TEST_F(ProcessRunnerWindowsTest, NeverLooksABareNameUpOnTheSearchPath) {
  const std::filesystem::path on_path = dir.path() / "on-path";
  std::filesystem::create_directories(on_path);
  // The copy gets a name that the system folder does not have, so PATH is the one place where the
  // bare name could be found.
  std::filesystem::copy_file(test_child_program(), on_path / "halvenor-path-only.exe");
  // The copy runs when named by its path...
  auto by_path = runner.run(utf8_path(on_path / "halvenor-path-only.exe"), {"exit", "7"}, 30);
  ASSERT_TRUE(by_path.ok()) << by_path.error();
  // Shows that the copy works, so the failure below comes from the lookup and not from a broken
  // program.
  EXPECT_EQ(by_path.value().exit_code, 7);
  // ...and a bare name is not found through PATH, even first on it.
  EnvOverride path("PATH", utf8_path(on_path) + ";" + get_env("PATH").value_or(""));
  auto by_name = runner.run("halvenor-path-only", {"exit", "7"}, 30);
  ASSERT_FALSE(by_name.ok());
  // The error gives the bare name as asked for and the full path that was tried, which shows where
  // the runner looked.
  const std::string in_system_folder = utf8_path(system_folder() / "halvenor-path-only.exe");
  EXPECT_EQ(by_name.error(), "cannot run 'halvenor-path-only' (" + in_system_folder +
                                 "): " + win32_error_text(ERROR_FILE_NOT_FOUND));
}

// --- Stand-ins for the system's tools ---------------------------------------------------------

// A stand-in under a tool's name, where Windows would look for the bare name before the system
// folder: beside the program that runs the tool (the agent's folder) or in its current directory.
enum class StandInPlace { program_folder, current_directory };

struct StandInCase {
  const char* name;
  std::string tool;
  std::vector<std::string> arguments;
  StandInPlace place;
};

class StandInToolTest : public ::testing::TestWithParam<StandInCase> {};

// What test_child's "run-from" mode reports: "exit CODE" or "failed", then bytes in hex.
struct HostReport {
  std::string status;
  // Already decoded from hex, so it can be compared with a tool's output as it stands.
  std::string bytes;
};

// Splits at the first line break: "exit 0", a line break and 6869 give the status "exit 0" and the
// bytes "hi". Output without a line break is all status and leaves the bytes empty.
HostReport host_report(const std::string& output) {
  const std::size_t end = output.find('\n');
  if (end == std::string::npos) {
    return {output, ""};
  }
  return {output.substr(0, end), bytes_of_hex(output.substr(end + 1))};
}

TEST_P(StandInToolTest, IsNotRunInPlaceOfTheSystemTool) {
  const StandInCase& c = GetParam();
  TempDir dir;
  const std::filesystem::path program_folder = dir.path() / "agent";
  const std::filesystem::path current_directory = dir.path() / "current";
  std::filesystem::create_directories(program_folder);
  std::filesystem::create_directories(current_directory);
  const std::filesystem::path host = program_folder / "agent-host.exe";
  // Copied rather than run where it was built, so that the folder beside the running program is
  // one the test can fill.
  std::filesystem::copy_file(test_child_program(), host);
  const std::filesystem::path stand_in_folder =
      c.place == StandInPlace::program_folder ? program_folder : current_directory;
  std::filesystem::copy_file(host_program_path(HALVENOR_FAKE_TOOL_PATH),
                             stand_in_folder / (c.tool + ".exe"));
  const std::string marker = "the stand-in ran";
  EnvOverride stand_in_output("HALVENOR_FAKE_TOOL_OUTPUT", marker);

  WindowsProcessRunner runner;
  std::vector<std::string> host_arguments = {"run-from", utf8_path(current_directory), c.tool};
  host_arguments.insert(host_arguments.end(), c.arguments.begin(), c.arguments.end());
  // The limit is twice that of the direct run below, as it has to cover the host as well as the
  // tool.
  const auto hosted = runner.run(utf8_path(host), host_arguments, 120);
  ASSERT_TRUE(hosted.ok()) << hosted.error();
  const HostReport report = host_report(hosted.value().standard_output);
  // Holds whether or not this system has the tool, so it comes before the comparison with the
  // direct run.
  EXPECT_THAT(report.bytes, ::testing::Not(::testing::HasSubstr(marker))) << report.status;

  // What the system's own tool answers when started by its full path.
  const std::string own_tool =
      system_program_path(c.tool, utf8_path(halvenor::testing::system_folder()));
  const auto direct = runner.run(own_tool, c.arguments, 60);
  if (direct.ok()) {
    EXPECT_EQ(report.status, "exit " + std::to_string(direct.value().exit_code));
    EXPECT_EQ(report.bytes, direct.value().standard_output);
  } else {
    EXPECT_EQ(report.status, "failed") << report.bytes;
  }
}

// All the commands print the current user's name, which stays the same between the two runs whose
// output the test compares.
INSTANTIATE_TEST_SUITE_P(
    Tools, StandInToolTest,
    ::testing::Values(
        StandInCase{"WhoamiBesideTheProgram", "whoami", {}, StandInPlace::program_folder},
        StandInCase{"WhoamiInTheCurrentDirectory", "whoami", {}, StandInPlace::current_directory},
        StandInCase{"WmicBesideTheProgram",
                    "wmic",
                    {"computersystem", "get", "username"},
                    StandInPlace::program_folder},
        StandInCase{"PowerShellBesideTheProgram",
                    "powershell",
                    {"-NoProfile", "-Command", "$env:USERNAME"},
                    StandInPlace::program_folder},
        StandInCase{"PowerShellInTheCurrentDirectory",
                    "powershell",
                    {"-NoProfile", "-Command", "$env:USERNAME"},
                    StandInPlace::current_directory}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace halvenor::platform
