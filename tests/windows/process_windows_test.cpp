// The Windows process runner against real child processes: the test child of this suite (see
// child/test_child.cpp), and cmd.exe found on the search path.

#include <windows.h>

#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"
#include "support/temp_dir.h"
#include "windows/child/hex_text.h"
#include "windows/win32_test_support.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::hex_of;
using halvenor::testing::read_file;
using halvenor::testing::TempDir;
using halvenor::testing::test_child_program;
using halvenor::testing::write_file;
using namespace std::string_literals;

// native() is the wide text of the path. Going through path.string() would convert to the ANSI
// code page, which may not hold every character.
std::string utf8_path(const std::filesystem::path& path) {
  return to_utf8(path.native());
}

// The static is set up on the first call, and the language makes that safe when several threads
// call at once, as one test below does. The returned reference stays valid for later calls.
const std::string& child() {
  static const std::string path = utf8_path(test_child_program());
  return path;
}

// Rebuilds arguments from output that holds one line of hex digits for each: "6162\n" gives "ab",
// and an empty line gives an empty argument. Hex lets an argument that itself contains a line
// break travel on one line.
std::vector<std::string> decoded_lines(const std::string& output) {
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    const std::string hex = output.substr(start, end - start);
    std::string bytes;
    // Takes two digits at a time and ignores an odd last one, so "616" gives only "a".
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    arguments.push_back(bytes);
    // A last line without a line end still counts as an argument. Leaving here matters, since npos
    // + 1 wraps to 0 and the loop would start over from the beginning.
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
  // SYNCHRONIZE is needed for the waits and PROCESS_TERMINATE for the destructor. The handle is
  // null when the process cannot be opened, and the other methods accept that. A file that does
  // not begin with a number makes stoul throw.
  explicit ProcessById(const std::filesystem::path& pid_file)
      : handle_(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE,
                            static_cast<DWORD>(std::stoul(read_file(pid_file))))) {}
  // The object owns its handle; a copy would close it a second time.
  ProcessById(const ProcessById&) = delete;
  ProcessById& operator=(const ProcessById&) = delete;
  // Ends a process that is still running, so a sleeper does not stay behind for its full two
  // minutes once the test is over.
  ~ProcessById() {
    if (handle_ != nullptr) {
      TerminateProcess(handle_, 1);
      CloseHandle(handle_);
    }
  }
  bool running() const {
    // A wait of zero milliseconds only asks for the state: WAIT_TIMEOUT means that the process has
    // not ended yet.
    return handle_ != nullptr && WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT;
  }
  // Waits for its end (a process being terminated takes a moment to go).
  bool ends_within(DWORD milliseconds) const {
    // A null handle counts as ended, because there was no process left to open.
    return handle_ == nullptr || WaitForSingleObject(handle_, milliseconds) == WAIT_OBJECT_0;
  }

 private:
  HANDLE handle_;
};

// --- The command line ------------------------------------------------------------------------

std::vector<std::string> parsed_back(const std::wstring& command_line) {
  int count = 0;
  // Windows' own parser judges the quoting, not a second copy of the same rules. If it fails it
  // returns null, the loop below is skipped, and the empty result differs from what the caller
  // expects.
  wchar_t** parsed = CommandLineToArgvW(command_line.c_str(), &count);
  std::vector<std::string> result;
  for (int i = 0; parsed != nullptr && i < count; ++i) {
    result.push_back(to_utf8(parsed[i]));
  }
  // The array and its strings are one block, so a single call frees them all; null is allowed.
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
  // The s suffix keeps the whole literal, NUL included; built from a plain char pointer, the text
  // would end after "a". A quote is refused only in the program name, where Windows' parsing has
  // no way to escape it.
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

// --- Running programs --------------------------------------------------------------------------

class ProcessRunnerTest : public ::testing::Test {
 protected:
  // The first argument picks what the test child does, and the rest are that action's own. The
  // default limit of 30 seconds turns a hanging child into a failed result.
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
  // The child leaves out its action word "args", so the decoded lines must equal the hard
  // arguments alone.
  EXPECT_EQ(decoded_lines(result.value().standard_output), kHardArguments);
  EXPECT_EQ(result.value().exit_code, 0);
}

TEST_F(ProcessRunnerTest, OutputComesBackWithItsLineEndsUntouched) {
  const std::string written = "line1\r\nline2\nline3\rno end";
  // The bytes travel as hex digits, so neither the quoting nor any conversion of the command line
  // can alter them before the child writes them.
  auto result = run_child({"bytes", hex_of(written)});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().standard_output, written);
}

TEST_F(ProcessRunnerTest, OutputInTheAnsiCodePageBecomesUtf8) {
  const std::wstring text = L"caf\u00E9 \u00FC";
  BOOL lossy = FALSE;
  std::string ansi(32, '\0');
  // WC_NO_BEST_FIT_CHARS keeps Windows from swapping in a look-alike letter, and lossy reports a
  // character that had to be replaced. Either would make the expected UTF-8 wrong, so the test is
  // skipped when the code page cannot hold the text.
  const int size =
      WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(), static_cast<int>(text.size()),
                          ansi.data(), static_cast<int>(ansi.size()), nullptr, &lossy);
  if (size <= 0 || lossy) {
    GTEST_SKIP() << "code page " << GetACP() << " cannot hold the sample text";
  }
  // The text's length was passed without a terminator, so size counts just the converted bytes and
  // the rest of the 32-byte buffer is dropped.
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
  // Samples 31 places instead of comparing three million bytes. The step leaves a remainder of 21
  // when divided by 26, so neighbouring samples expect different letters: "a" at 0, "v" at 99991.
  // A lost or repeated piece would shift them.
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
  // The last code is too large for a positive int and comes back as -1073741819, the same 32 bits
  // read as signed, so callers must expect negative exit codes.
  for (unsigned long code : {0ul, 1ul, 3ul, 255ul, 0xC0000005ul}) {
    SCOPED_TRACE(code);
    auto result = run_child({"exit", std::to_string(code)});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().exit_code, static_cast<int>(code));
  }
}

TEST_F(ProcessRunnerTest, FindsProgramsOnTheSearchPath) {
  // No ".exe", no folder: Windows finds cmd.exe in the system folder.
  auto result = runner.run("cmd", {"/c", "echo", "hello"}, 30);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().standard_output, "hello\r\n");
  EXPECT_EQ(result.value().exit_code, 0);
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
  // This file exists but is no program image, so starting it fails with another code than a
  // missing file does.
  write_file(dir / "not-a-program.exe", "this is text, not a program");
  struct Case {
    std::string program;
    std::vector<unsigned long> codes;  // what Windows may answer
  };
  const Case cases[] = {
      {"halvenor-test-no-such-program", {ERROR_FILE_NOT_FOUND}},
      {utf8_path(dir / "missing.exe"), {ERROR_FILE_NOT_FOUND}},
      {utf8_path(dir / "no-folder" / "missing.exe"), {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND}},
      {utf8_path(dir / "not-a-program.exe"), {ERROR_BAD_EXE_FORMAT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto result = runner.run(c.program, {"x"}, 10);
    ASSERT_FALSE(result.ok());
    // The wording for each accepted code comes from win32_error_text, and the whole error, program
    // name included, must equal one of the results.
    std::vector<std::string> acceptable;
    for (unsigned long code : c.codes) {
      acceptable.push_back("cannot run '" + c.program + "': " + win32_error_text(code));
    }
    EXPECT_THAT(acceptable, ::testing::Contains(result.error()));
  }
}

TEST_F(ProcessRunnerTest, KillsAProgramThatOutlivesItsTimeOut) {
  struct Case {
    double timeout;
    std::string shown;
  };
  for (const Case& c : {Case{1, "1"}, Case{0.5, "0.5"}}) {
    SCOPED_TRACE(c.shown);
    // Each row has its own file, so the second cannot pick up the process id left by the first.
    const auto pid_file = dir / ("sleeper-" + c.shown);
    auto result = run_child({"sleep", "120000", utf8_path(pid_file)}, c.timeout);
    ASSERT_FALSE(result.ok());
    // The limit is shown without trailing zeros, as "1" and "0.5".
    EXPECT_EQ(result.error(), "'" + child() + "' timed out after " + c.shown + " seconds");
    ProcessById sleeper(pid_file);
    EXPECT_TRUE(sleeper.ends_within(10000)) << "the child was left running";
  }
}

TEST_F(ProcessRunnerTest, TimeOutAlsoEndsWhatTheProgramStarted) {
  const auto pid_file = dir / "grandchild";
  // The limit must leave the child enough time to start the grandchild and get its id written,
  // since the file is read afterwards.
  auto result = run_child({"spawn-wait", "120000", utf8_path(pid_file)}, 2);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
  ProcessById grandchild(pid_file);
  EXPECT_TRUE(grandchild.ends_within(10000)) << "the grandchild was left running";
}

TEST_F(ProcessRunnerTest, DoesNotWaitForAGrandchildThatHoldsTheOutputOpen) {
  // The child ends at once; the grandchild it leaves keeps the output pipe open for two minutes.
  const auto pid_file = dir / "grandchild";
  auto result = run_child({"spawn", "120000", utf8_path(pid_file)}, 60);
  // A runner that read until the pipe closed would reach the 60-second limit, because the
  // grandchild sleeps for 120 seconds, and would fail here.
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().standard_output, "spawned");
  ProcessById grandchild(pid_file);
  EXPECT_TRUE(grandchild.running()) << "the run should have returned while it still ran";
}

TEST_F(ProcessRunnerTest, SeveralThreadsRunChildrenAtOnce) {
  std::vector<std::future<bool>> runs;
  for (int thread = 0; thread < 4; ++thread) {
    // std::launch::async forces real threads; without it the calls could be put off until get()
    // and run one after another. All of them share the fixture's single runner.
    runs.push_back(std::async(std::launch::async, [this, thread] {
      bool all_right = true;
      for (int round = 0; round < 3; ++round) {
        // Each run asks for its own size, from 100000 to 400002 bytes, so output that reached the
        // wrong run shows up as a wrong size.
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
  // Each round covers three endings: a normal exit, a time-out and a program that never starts.
  // Over five rounds, one handle kept per round would raise the count by 5.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(run_child({"write", "10"}).ok());
    ASSERT_FALSE(run_child({"sleep", "60000"}, 0.2).ok());
    ASSERT_FALSE(runner.run("halvenor-test-no-such-program", {}, 5).ok());
  }
  DWORD after = 0;
  ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace halvenor::platform
