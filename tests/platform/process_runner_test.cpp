// The process runner of this build's system against real child processes: the test child
// (helpers/test_child.cpp), which both builds make with the same modes, so that every case here
// means the same on both systems. What only one system has is in linux/ and windows/.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/hard_arguments.h"
#include "platform/helpers/hex_text.h"
#include "platform/process.h"
#include "platform/this_system.h"
#include "support/bounded_wait.h"
#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::join_within;
using halvenor::testing::named_in_errors;
using halvenor::testing::program_file_name;
using halvenor::testing::reasons_for;
using halvenor::testing::Refusal;
using halvenor::testing::TempDir;
using halvenor::testing::test_child_program;
using halvenor::testing::utf8_path;
using halvenor::testing::write_file;
using namespace std::string_literals;

const std::string& child() {
  static const std::string path = utf8_path(test_child_program());
  return path;
}

// What the child's "args" mode writes: one line of hexadecimal per argument.
std::vector<std::string> decoded_lines(const std::string& output) {
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    arguments.push_back(halvenor::testing::bytes_of_hex(output.substr(start, end - start)));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return arguments;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const std::vector<std::string>& kHardArguments = halvenor::testing::hard_arguments();

// A copy of the test child under a program name of its own, so that every process it becomes
// (itself, and the grandchildren it starts from its own file) can be found by that name, whether
// or not it got as far as writing its process id before a time-out ended it.
class NamedChild {
 public:
  NamedChild(const TempDir& dir, const std::string& stem)
      : path_(dir / program_file_name(stem + "-" + halvenor::testing::own_process_id())) {
    std::filesystem::copy_file(test_child_program(), path_);
  }
  std::string path() const { return utf8_path(path_); }

  // Waits (up to `limit`) until no process of this program is left.
  bool none_left_within(std::chrono::milliseconds limit) const {
    return halvenor::testing::wait_until(
        [this] { return halvenor::testing::running_copies_of(path_) == 0; }, limit,
        std::chrono::milliseconds(100));
  }

 private:
  std::filesystem::path path_;
};

class ProcessRunnerTest : public ::testing::Test {
 protected:
  void TearDown() override { halvenor::testing::expect_children_collected(); }

  Result<ProcessOutput> run_child(const std::vector<std::string>& arguments, double timeout = 30) {
    return runner->run(child(), arguments, timeout);
  }

  std::unique_ptr<ProcessRunner> runner = halvenor::testing::system_process_runner();
  TempDir dir;
};

TEST_F(ProcessRunnerTest, ArgumentsArriveExactlyAsGivenWithoutAShell) {
  std::vector<std::string> arguments = {"args"};
  arguments.insert(arguments.end(), kHardArguments.begin(), kHardArguments.end());
  auto result = run_child(arguments);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(decoded_lines(result.value().standard_output), kHardArguments);
  EXPECT_EQ(result.value().exit_code, 0);
}

TEST_F(ProcessRunnerTest, OutputComesBackByteForByte) {
  struct Case {
    const char* what;
    std::string written;
  };
  const Case cases[] = {
      {"line ends of every kind, untouched", "line1\r\nline2\nline3\rno end"},
      {"a CR LF at the very end", "no newline\r\n"},
      {"NUL bytes", "nul\0inside\0"s},
      {"nothing at all", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = run_child({"bytes", halvenor::testing::hex_of(c.written)});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().standard_output, c.written);
  }
}

TEST_F(ProcessRunnerTest, ReadsOutputFarLargerThanThePipeBuffer) {
  // A runner that waited for the end before reading would hang here: the child blocks on the
  // full pipe and never ends.
  const std::size_t size = 3000000;
  auto result = run_child({"write", std::to_string(size)}, 60);
  ASSERT_TRUE(result.ok()) << result.error();
  std::string expected(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    expected[i] = static_cast<char>('a' + i % 26);
  }
  EXPECT_TRUE(result.value().standard_output == expected)
      << "got " << result.value().standard_output.size() << " bytes";
  EXPECT_EQ(result.value().exit_code, 0);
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
  for (int code : {0, 1, 3, 255}) {
    SCOPED_TRACE(code);
    auto result = run_child({"exit", std::to_string(code)});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().exit_code, code);
  }
}

TEST_F(ProcessRunnerTest, RunsAProgramWhosePathHasBlanksAndNonAsciiCharacters) {
  const std::filesystem::path folder = dir.path() / std::filesystem::path(u8"\u5B50 folder");
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / program_file_name("test child");
  std::filesystem::copy_file(test_child_program(), copy);
  auto result = runner->run(utf8_path(copy), {"args", "x y"}, 30);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(decoded_lines(result.value().standard_output), std::vector<std::string>{"x y"});
}

TEST_F(ProcessRunnerTest, FailsNamingAProgramThatCannotBeStarted) {
  // Neither a program nor, where files carry that permission, allowed to run.
  write_file(dir / "not-a-program.exe", "this is text, not a program");
  std::filesystem::create_directories(dir / "a-folder");
  struct Case {
    std::string program;
    Refusal refusal;
  };
  const Case cases[] = {
      {"halvenor-test-no-such-program", Refusal::missing_file},
      {utf8_path(dir / "missing.exe"), Refusal::missing_file},
      {utf8_path(dir / "no-folder" / "missing.exe"), Refusal::missing_folder},
      {utf8_path(dir / "not-a-program.exe"), Refusal::run_not_a_program},
      {utf8_path(dir / "a-folder"), Refusal::run_a_folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto result = runner->run(c.program, {"x"}, 10);
    ASSERT_FALSE(result.ok());
    std::vector<std::string> acceptable;
    for (const std::string& reason : reasons_for(c.refusal)) {
      acceptable.push_back("cannot run " + named_in_errors(c.program) + ": " + reason);
    }
    EXPECT_NE(std::find(acceptable.begin(), acceptable.end(), result.error()), acceptable.end())
        << result.error();
  }
}

TEST_F(ProcessRunnerTest, KillsAProgramThatOutlivesItsTimeOut) {
  // The child would sleep for two minutes; a runner that waited for it would take that long.
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    double timeout;
    std::string shown;
  };
  const Case cases[] = {
      {"silent", {"sleep", "120000"}, 0.5, "0.5"},
      {"silent, given a whole second", {"sleep", "120000"}, 1, "1"},
      {"wrote something first", {"write-sleep", "partial", "120000"}, 0.5, "0.5"},
      {"closed its output and kept running", {"close-sleep", "120000"}, 0.5, "0.5"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NamedChild sleeper(dir, "sleeper-" + std::to_string(index++));
    const std::string program = sleeper.path();
    const auto start = std::chrono::steady_clock::now();
    auto result = runner->run(program, c.arguments, c.timeout);
    const double elapsed = seconds_since(start);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "'" + program + "' timed out after " + c.shown + " seconds");
    EXPECT_GE(elapsed, c.timeout * 0.9);
    EXPECT_LT(elapsed, 60.0) << "the runner waited for the child";
    EXPECT_TRUE(sleeper.none_left_within(std::chrono::seconds(10))) << "the child was left running";
  }
}

TEST_F(ProcessRunnerTest, TimeOutAlsoEndsWhatTheProgramStarted) {
  const NamedChild parent(dir, "parent");
  // The child writes the file once it has started the grandchild. A machine too busy to get
  // that far before the time-out gets a longer one, so that the grandchild is really there.
  bool grandchild_started = false;
  for (const int timeout : {2, 10, 30}) {
    SCOPED_TRACE(timeout);
    const auto id_file = dir / ("grandchild-" + std::to_string(timeout));
    auto result = runner->run(parent.path(), {"spawn-wait", "120000", utf8_path(id_file)}, timeout);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("timed out"), std::string::npos) << result.error();
    EXPECT_TRUE(parent.none_left_within(std::chrono::seconds(10)))
        << "the child or the grandchild was left running";
    if (std::filesystem::exists(id_file)) {
      grandchild_started = true;
      break;
    }
  }
  EXPECT_TRUE(grandchild_started) << "the child never got to start its grandchild";
}

TEST_F(ProcessRunnerTest, DoesNotWaitForAGrandchildThatHoldsTheOutputOpen) {
  // The child ends at once; the grandchild it leaves keeps the output pipe open for two minutes.
  const auto id_file = dir / "grandchild";
  auto result = run_child({"spawn", "120000", utf8_path(id_file)}, 60);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().standard_output, "spawned");
  EXPECT_EQ(result.value().exit_code, 0);
  // The program ended normally, so what it left running is not the runner's to end; the test
  // ends it.
  halvenor::testing::ProcessById grandchild(id_file);
  EXPECT_TRUE(grandchild.running()) << "the run should have returned while it still ran";
}

TEST_F(ProcessRunnerTest, SeveralThreadsRunChildrenAtOnce) {
  // Each run's output is its own tag, many times over: output that reached the wrong run, or
  // only part of it, shows.
  constexpr int thread_count = 4;
  constexpr int runs_per_thread = 5;
  auto tag_of = [](int thread, int run) {
    return std::to_string(thread) + "." + std::to_string(run) + "|";
  };
  auto repeats_of = [](int thread, int run) { return 20000 * (thread + 1) + run; };
  std::vector<std::vector<std::string>> outputs(thread_count);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < runs_per_thread; ++i) {
        auto result = run_child({"repeat", tag_of(t, i), std::to_string(repeats_of(t, i))}, 60);
        outputs[t].push_back(result.ok() ? result.value().standard_output : result.error());
      }
    });
  }
  // Generous: the limit is there for a runner that deadlocks, not for a slow machine.
  join_within(threads, "the running threads", std::chrono::minutes(4));
  for (int t = 0; t < thread_count; ++t) {
    ASSERT_EQ(outputs[t].size(), std::size_t{runs_per_thread});
    for (int i = 0; i < runs_per_thread; ++i) {
      std::string expected;
      for (int n = repeats_of(t, i); n > 0; --n) {
        expected += tag_of(t, i);
      }
      EXPECT_TRUE(outputs[t][i] == expected)
          << tag_of(t, i) << ": " << outputs[t][i].substr(0, 200);
    }
  }
}

TEST_F(ProcessRunnerTest, LeavesNoHandlesBehind) {
  ASSERT_TRUE(run_child({"exit", "0"}).ok());  // whatever the first run sets up once
  const std::size_t before = halvenor::testing::open_handle_count();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(run_child({"write", "10"}).ok());
    ASSERT_FALSE(run_child({"sleep", "60000"}, 0.2).ok());
    ASSERT_FALSE(runner->run("halvenor-test-no-such-program", {}, 5).ok());
  }
  EXPECT_EQ(halvenor::testing::open_handle_count(), before);
}

}  // namespace
}  // namespace halvenor::platform
