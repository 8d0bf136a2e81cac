// What only the Linux process runner has: programs found on PATH, exit codes of programs ended by
// a signal, descriptors that must not reach the child, and the environment that must. The rest
// is in ../process_runner_test.cpp.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/this_system.h"
#include "support/env_override.h"

namespace halvenor::platform {
namespace {

class ProcessRunnerLinuxTest : public ::testing::Test {
 protected:
  void TearDown() override { halvenor::testing::expect_children_collected(); }
  LinuxProcessRunner runner;
};

TEST_F(ProcessRunnerLinuxTest, ReportsTheExitCodeOfProgramsOnThePathAndOfSignals) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    int exit_code;
  };
  const Case cases[] = {
      {"true", {}, 0},
      {"false", {}, 1},
      {"sh", {"-c", "exit 3"}, 3},
      {"sh", {"-c", "exit 255"}, 255},
      {"sh", {"-c", "kill -TERM $$"}, 128 + SIGTERM},
      {"sh", {"-c", "kill -KILL $$"}, 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    auto result = runner.run(c.program, c.arguments, 5);
    ASSERT_TRUE(result.ok()) << c.program << ": " << result.error();
    EXPECT_EQ(result.value().exit_code, c.exit_code) << c.program << " " << c.arguments.size();
  }
}

TEST_F(ProcessRunnerLinuxTest, ChildInheritsNoOtherDescriptors) {
  // A descriptor another part of the process opened without O_CLOEXEC, at a number the shell
  // does not use for itself.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  int leaked = ::fcntl(opened, F_DUPFD, 200);
  ::close(opened);
  ASSERT_GE(leaked, 200);
  const std::string probe = "/proc/$$/fd/" + std::to_string(leaked);
  auto result =
      runner.run("sh", {"-c", "if [ -e " + probe + " ]; then echo open; else echo closed; fi"}, 5);
  ::close(leaked);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().standard_output, "closed\n");
}

TEST_F(ProcessRunnerLinuxTest, ChildGetsTheEnvironmentAsItIsWhenItStarts) {
  // Both changed while the process runs, as tests and the agent's start-up change DISPLAY or
  // PATH: the child sees the values of the moment, not those the process started with.
  halvenor::testing::EnvOverride changed("HALVENOR_RUNNER_CHANGED", "before");
  halvenor::testing::EnvOverride removed("HALVENOR_RUNNER_REMOVED", "present");
  halvenor::testing::EnvOverride change("HALVENOR_RUNNER_CHANGED", "a value with 'quotes' and Ω");
  halvenor::testing::EnvOverride remove("HALVENOR_RUNNER_REMOVED", std::nullopt);
  auto result = runner.run(
      "sh",
      {"-c", "printf '%s|%s' \"$HALVENOR_RUNNER_CHANGED\" \"${HALVENOR_RUNNER_REMOVED-unset}\""},
      5);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value().standard_output, "a value with 'quotes' and Ω|unset");
}

}  // namespace
}  // namespace halvenor::platform
