// The Windows process runner against real child processes: the test child of this suite (see
// ../helpers/test_child.cpp), and the system's own tools named without a folder.

#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/helpers/hex_text.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"
#include "support/env_override.h"
#include "support/temp_dir.h"
#include "support/windows/built_programs.h"
#include "support/windows/system_tool_stand_in.h"
#include "support/windows/win32_test_support.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::bytes_of_hex;
using halvenor::testing::EnvOverride;
using halvenor::testing::hex_of;
using halvenor::testing::host_program_path;
using halvenor::testing::read_file;
using halvenor::testing::system_folder;
using halvenor::testing::TempDir;
using halvenor::testing::test_child_program;
using halvenor::testing::write_file;
using namespace std::string_literals;

std::string utf8_path(const std::filesystem::path& path) {
  return to_utf8(path.native());
}

const std::string& child() {
  static const std::string path = utf8_path(test_child_program());
  return path;
}

std::vector<std::string> decoded_lines(const std::string& output) {
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    const std::string hex = output.substr(start, end - start);
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    arguments.push_back(bytes);
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return arguments;
}

// Arguments that a careless quoting would change: blanks, quotes, backslashes before quotes and
// at the end, shell characters (there is no shell), text outside ASCII.
const std::vector<std::string> kHardArguments = {
    "",
    "plain",
    "two words",
    "tab\there",
    "quote\"inside",
    "\"",
    "\"\"",
    "trailing\\",
    "trailing two\\\\",
    "back\\\\\"quote",
    "\\\\server\\share\\",
    "a\\b c\\",
    "new\nline",
    "\xE5\xAF\x86\xE7\xA0\x81 \xE2\x9C\x93 Zo\xC3\xAB",
    "%PATH% & echo injected | more < x > y ^",
    "*",
};

// A process by id, to see whether it is still there.
class ProcessById {
 public:
  explicit ProcessById(const std::filesystem::path& pid_file)
      : handle_(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                            static_cast<DWORD>(std::stoul(read_file(pid_file))))) {}
  ProcessById(const ProcessById&) = delete;
  ProcessById& operator=(const ProcessById&) = delete;
  ~ProcessById() {
    if (handle_ != nullptr) {
      TerminateProcess(handle_, 1);
      CloseHandle(handle_);
    }
  }
  bool running() const {
    return handle_ != nullptr && WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT;
  }

 private:
  HANDLE handle_;
};

// --- The command line ------------------------------------------------------------------------

std::vector<std::string> parsed_back(const std::wstring& command_line) {
  int count = 0;
  wchar_t** parsed = CommandLineToArgvW(command_line.c_str(), &count);
  std::vector<std::string> result;
  for (int i = 0; parsed != nullptr && i < count; ++i) {
    result.push_back(to_utf8(parsed[i]));
  }
  LocalFree(parsed);
  return result;
}

TEST(CommandLine, ParsesBackToTheSameArguments) {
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
  const char* name;
  std::string program;
  std::string expected;
};

class SystemProgramPathTest : public ::testing::TestWithParam<ProgramPathCase> {};

TEST_P(SystemProgramPathTest, BareNamesComeFromTheSystemFolderOnly) {
  EXPECT_EQ(system_program_path(GetParam().program, "C:\\Windows\\System32"), GetParam().expected);
}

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

TEST(SystemProgramPath, FolderWithATrailingSeparatorGetsNoSecond) {
  EXPECT_EQ(system_program_path("whoami", "D:\\"), "D:\\whoami.exe");
}

// --- Running programs --------------------------------------------------------------------------

class ProcessRunnerTest : public ::testing::Test {
 protected:
  Result<ProcessOutput> run_child(std::vector<std::string> arguments, double timeout = 30) {
    return runner.run(child(), arguments, timeout);
  }

  WindowsProcessRunner runner;
  TempDir dir;
};

TEST_F(ProcessRunnerTest, ArgumentsArriveExactlyAsGiven) {
  std::vector<std::string> arguments = {"args"};
  arguments.insert(arguments.end(), kHardArguments.begin(), kHardArguments.end());
  auto result = run_child(arguments);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(decoded_lines(result.value().standard_output), kHardArguments);
  EXPECT_EQ(result.value().exit_code, 0);
}

TEST_F(ProcessRunnerTest, OutputComesBackWithItsLineEndsUntouched) {
  const std::string written = "line1\r\nline2\nline3\rno end";
  auto result = run_child({"bytes", hex_of(written)});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().standard_output, written);
}

TEST_F(ProcessRunnerTest, OutputInTheAnsiCodePageBecomesUtf8) {
  const std::wstring text = L"caf\u00E9 \u00FC";
  BOOL lossy = FALSE;
  std::string ansi(32, '\0');
  const int size =
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                          ansi.data(), static_cast<int>(ansi.size()), nullptr, &lossy);
  if (size <= 0 || lossy) {
    GTEST_SKIP() << "code page " << GetACP() << " cannot hold the sample text";
  }
  ansi.resize(static_cast<std::size_t>(size));
  auto result = run_child({"bytes", hex_of(ansi)});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().standard_output, "caf\xC3\xA9 \xC3\xBC");
}

TEST_F(ProcessRunnerTest, ReadsOutputFarLargerThanThePipeBuffer) {
  // A runner that waited for the end before reading would hang here: the child blocks on the
  // full pipe and never ends.
  const std::size_t size = 3000000;
  auto result = run_child({"write", std::to_string(size)}, 60);
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string& output = result.value().standard_output;
  ASSERT_EQ(output.size(), size);
  for (std::size_t i = 0; i < size; i += 99991) {
    ASSERT_EQ(output[i], static_cast<char>('a' + i % 26)) << "at " << i;
  }
}

TEST_F(ProcessRunnerTest, ErrorOutputIsDiscardedAndInputIsEmpty) {
  auto errors = run_child({"stderr"});
  ASSERT_TRUE(errors.ok()) << errors.error();
  EXPECT_EQ(errors.value().standard_output, "output");
  // Reading the input ends at once: it is the null device, not this test's input.
  auto input = run_child({"stdin"});
  ASSERT_TRUE(input.ok()) << input.error();
  EXPECT_EQ(input.value().standard_output, "read 0");
}

TEST_F(ProcessRunnerTest, ReportsTheExitCode) {
  for (unsigned long code : {0ul, 1ul, 3ul, 255ul, 0xC0000005ul}) {
    SCOPED_TRACE(code);
    auto result = run_child({"exit", std::to_string(code)});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().exit_code, static_cast<int>(code));
  }
}

TEST_F(ProcessRunnerTest, RunsABareNameFromTheSystemFolder) {
  // No ".exe", no folder: cmd.exe of the system folder.
  auto result = runner.run("cmd", {"/c", "echo", "hello"}, 30);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().standard_output, "hello\r\n");
  EXPECT_EQ(result.value().exit_code, 0);
}

TEST_F(ProcessRunnerTest, NeverLooksABareNameUpOnTheSearchPath) {
  const std::filesystem::path on_path = dir.path() / "on-path";
  std::filesystem::create_directories(on_path);
  std::filesystem::copy_file(test_child_program(), on_path / "halvenor-path-only.exe");
  // The copy runs when named by its path...
  auto by_path = runner.run(utf8_path(on_path / "halvenor-path-only.exe"), {"exit", "7"}, 30);
  ASSERT_TRUE(by_path.ok()) << by_path.error();
  EXPECT_EQ(by_path.value().exit_code, 7);
  // ...and a bare name is not found through PATH, even first on it.
  EnvOverride path("PATH", utf8_path(on_path) + ";" + get_env("PATH").value_or(""));
  auto by_name = runner.run("halvenor-path-only", {"exit", "7"}, 30);
  ASSERT_FALSE(by_name.ok());
  const std::string in_system_folder = utf8_path(system_folder() / "halvenor-path-only.exe");
  EXPECT_EQ(by_name.error(), "cannot run 'halvenor-path-only' (" + in_system_folder +
                                 "): " + win32_error_text(ERROR_FILE_NOT_FOUND));
}

TEST_F(ProcessRunnerTest, RunsAProgramWhosePathHasBlanksAndNonAsciiCharacters) {
  const std::filesystem::path folder = dir.path() / std::filesystem::path(L"\u5B50 folder");
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / "test child.exe";
  std::filesystem::copy_file(test_child_program(), copy);
  auto result = runner.run(utf8_path(copy), {"args", "x y"}, 30);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(decoded_lines(result.value().standard_output), std::vector<std::string>{"x y"});
}

TEST_F(ProcessRunnerTest, FailsNamingAProgramThatCannotBeStarted) {
  write_file(dir / "not-a-program.exe", "this is text, not a program");
  struct Case {
    std::string program;
    std::string named;                 // how the error names it
    std::vector<unsigned long> codes;  // what Windows may answer
  };
  const auto quoted = [](const std::string& text) { return "'" + text + "'"; };
  const std::string bare = "halvenor-test-no-such-program";
  const Case cases[] = {
      {bare,
       quoted(bare) + " (" + utf8_path(system_folder() / (bare + ".exe")) + ")",
       {ERROR_FILE_NOT_FOUND}},
      {utf8_path(dir / "missing.exe"),
       quoted(utf8_path(dir / "missing.exe")),
       {ERROR_FILE_NOT_FOUND}},
      {utf8_path(dir / "no-folder" / "missing.exe"),
       quoted(utf8_path(dir / "no-folder" / "missing.exe")),
       {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND}},
      {utf8_path(dir / "not-a-program.exe"),
       quoted(utf8_path(dir / "not-a-program.exe")),
       {ERROR_BAD_EXE_FORMAT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto result = runner.run(c.program, {"x"}, 10);
    ASSERT_FALSE(result.ok());
    std::vector<std::string> acceptable;
    for (unsigned long code : c.codes) {
      acceptable.push_back("cannot run " + c.named + ": " + win32_error_text(code));
    }
    EXPECT_THAT(acceptable, ::testing::Contains(result.error()));
  }
}

// A copy of the test child under a program name of its own, so that every process it becomes
// (itself, the grandchildren it starts from its own file) can be found by that name, whether or
// not it got as far as writing its process id before a time-out ended it.
class NamedChild {
 public:
  NamedChild(const TempDir& dir, const std::string& stem)
      : image_(to_wide(stem + "-" + std::to_string(GetCurrentProcessId()) + ".exe")),
        path_(dir.path() / image_) {
    std::filesystem::copy_file(test_child_program(), path_);
  }
  std::string path() const { return utf8_path(path_); }

  // Waits (up to `milliseconds`) until no process of this program is left.
  bool none_left_within(DWORD milliseconds) const {
    const ULONGLONG deadline = GetTickCount64() + milliseconds;
    while (running() != 0) {  // -1, the snapshot failed: not known to be gone
      if (GetTickCount64() >= deadline) {
        return false;
      }
      Sleep(100);
    }
    return true;
  }

 private:
  int running() const {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
      return -1;
    }
    int count = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
      if (_wcsicmp(entry.szExeFile, image_.c_str()) == 0) {
        ++count;
      }
    }
    CloseHandle(snapshot);
    return count;
  }

  std::wstring image_;
  std::filesystem::path path_;
};

TEST_F(ProcessRunnerTest, KillsAProgramThatOutlivesItsTimeOut) {
  struct Case {
    double timeout;
    std::string shown;
  };
  for (const Case& c : {Case{1, "1"}, Case{0.5, "0.5"}}) {
    SCOPED_TRACE(c.shown);
    const NamedChild sleeper(dir, "sleeper-" + c.shown);
    const std::string program = sleeper.path();
    auto result = runner.run(program, {"sleep", "120000"}, c.timeout);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "'" + program + "' timed out after " + c.shown + " seconds");
    EXPECT_TRUE(sleeper.none_left_within(10000)) << "the child was left running";
  }
}

TEST_F(ProcessRunnerTest, TimeOutAlsoEndsWhatTheProgramStarted) {
  const NamedChild parent(dir, "parent");
  // The child writes the file once it has started the grandchild. A machine too busy to get
  // that far before the time-out gets a longer one, so that the grandchild is really there.
  bool grandchild_started = false;
  for (const int timeout : {2, 10, 30}) {
    SCOPED_TRACE(timeout);
    const auto pid_file = dir / ("grandchild-" + std::to_string(timeout));
    auto result = runner.run(parent.path(), {"spawn-wait", "120000", utf8_path(pid_file)}, timeout);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
    EXPECT_TRUE(parent.none_left_within(10000)) << "the child or the grandchild was left running";
    if (std::filesystem::exists(pid_file)) {
      grandchild_started = true;
      break;
    }
  }
  EXPECT_TRUE(grandchild_started) << "the child never got to start its grandchild";
}

TEST_F(ProcessRunnerTest, DoesNotWaitForAGrandchildThatHoldsTheOutputOpen) {
  // The child ends at once; the grandchild it leaves keeps the output pipe open for two minutes.
  const auto pid_file = dir / "grandchild";
  auto result = run_child({"spawn", "120000", utf8_path(pid_file)}, 60);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().standard_output, "spawned");
  ProcessById grandchild(pid_file);
  EXPECT_TRUE(grandchild.running()) << "the run should have returned while it still ran";
}

TEST_F(ProcessRunnerTest, SeveralThreadsRunChildrenAtOnce) {
  std::vector<std::future<bool>> runs;
  for (int thread = 0; thread < 4; ++thread) {
    runs.push_back(std::async(std::launch::async, [this, thread] {
      bool all_right = true;
      for (int round = 0; round < 3; ++round) {
        const std::size_t size = 100000 * static_cast<std::size_t>(thread + 1) + round;
        auto result = run_child({"write", std::to_string(size)}, 60);
        all_right = all_right && result.ok() && result.value().standard_output.size() == size;
      }
      return all_right;
    }));
  }
  for (auto& run : runs) {
    EXPECT_TRUE(run.get());
  }
}

TEST_F(ProcessRunnerTest, LeavesNoHandlesBehind) {
  ASSERT_TRUE(run_child({"exit", "0"}).ok());  // whatever the first run sets up once
  DWORD before = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(run_child({"write", "10"}).ok());
    ASSERT_FALSE(run_child({"sleep", "60000"}, 0.2).ok());
    ASSERT_FALSE(runner.run("halvenor-test-no-such-program", {}, 5).ok());
  }
  DWORD after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  EXPECT_EQ(after, before);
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
  std::string bytes;
};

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
  const auto hosted = runner.run(utf8_path(host), host_arguments, 120);
  ASSERT_TRUE(hosted.ok()) << hosted.error();
  const HostReport report = host_report(hosted.value().standard_output);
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
