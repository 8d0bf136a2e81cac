// What only the Linux launcher has: the double fork that leaves the program in a session of its
// own, adopted, with nothing of the agent's but its environment; the elevator that keeps a
// parent for pkexec; the system's program folder. The rest is in ../launcher_test.cpp.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/launch_reports.h"
#include "platform/linux/linux_platform.h"
#include "platform/this_system.h"
#include "support/bounded_wait.h"
#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::bytes_of_hex;
using halvenor::testing::copy_launch_child;
using halvenor::testing::join_within;
using halvenor::testing::release_launch_children;
using halvenor::testing::TempDir;
using halvenor::testing::wait_for_launch_reports;
using halvenor::testing::wait_until;
using halvenor::testing::write_file;

// Whether signal `number` is in a mask as /proc/{pid}/status writes it (hexadecimal).
bool in_signal_mask(const std::string& mask, int number) {
  return ((std::stoull(mask, nullptr, 16) >> (number - 1)) & 1u) != 0;
}

// The state letter of /proc/{pid}/stat ("R", "S", "Z" …); "" when the process is gone.
std::string process_state(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t end_of_name = line.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= line.size()
             ? ""
             : line.substr(end_of_name + 2, 1);
}

// Sets SIGUSR1 to be ignored and blocks SIGUSR2 on this thread while it lives: what a program
// started from here must not inherit.
class AgentSignalSetup {
 public:
  AgentSignalSetup() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &previous_action_);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask_);
  }
  ~AgentSignalSetup() {
    ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    ::sigaction(SIGUSR1, &previous_action_, nullptr);
  }
  AgentSignalSetup(const AgentSignalSetup&) = delete;
  AgentSignalSetup& operator=(const AgentSignalSetup&) = delete;

 private:
  struct sigaction previous_action_ {};
  sigset_t previous_mask_{};
};

class LauncherLinuxTest : public ::testing::Test {
 protected:
  void TearDown() override { halvenor::testing::expect_children_collected(); }
  TempDir dir;
  LinuxLauncher launcher;
};

TEST_F(LauncherLinuxTest,
       TheProgramIsAdoptedInASessionOfItsOwnWithNothingOfTheAgentsButItsEnvironment) {
  // A descriptor the agent opened without O_CLOEXEC, which exec alone would pass on.
  const std::filesystem::path marker = dir / "agent's own file";
  write_file(marker, "");
  // Both at the lowest free number (where the launch keeps its own pipe in the child) and far
  // above it.
  const int inheritable = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(inheritable, 0);
  const int inheritable_high = ::fcntl(inheritable, F_DUPFD, 200);
  ASSERT_GE(inheritable_high, 200);
  const std::filesystem::path program = copy_launch_child(dir.path());
  Result<void> started = Result<void>::failure("not started");
  {
    AgentSignalSetup signals;
    started = launcher.start_detached(program, {});
  }
  ::close(inheritable);
  ::close(inheritable_high);
  ASSERT_TRUE(started.ok()) << started.error();
  release_launch_children(dir.path());

  const auto reports = wait_for_launch_reports(dir.path());
  ASSERT_EQ(reports.size(), 1u);
  const auto& report = reports[0];
  const std::string own_session = std::to_string(::getsid(0));
  EXPECT_NE(report.fact("session"), own_session);
  EXPECT_EQ(report.fact("session"), report.fact("group")) << "a group of its own";
  EXPECT_NE(report.fact("session"), report.fact("pid")) << "a session leader can gain a terminal";
  EXPECT_NE(report.fact("parent"), std::to_string(::getpid())) << "not adopted";
  std::vector<std::string> standard_streams;
  for (const std::string& descriptor : report.all("descriptor")) {
    const std::size_t space = descriptor.find(' ');
    const int number = std::stoi(descriptor.substr(0, space));
    const std::string target = bytes_of_hex(descriptor.substr(space + 1));
    if (number <= 2) {
      standard_streams.push_back(target);
    }
    EXPECT_EQ(target.find("agent's own file"), std::string::npos) << "descriptor " << number;
  }
  EXPECT_EQ(standard_streams, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_FALSE(in_signal_mask(report.fact("ignored"), SIGUSR1)) << report.fact("ignored");
  EXPECT_FALSE(in_signal_mask(report.fact("blocked"), SIGUSR2)) << report.fact("blocked");
}

TEST_F(LauncherLinuxTest, StartsFromSeveralThreadsAtOnceEachWaitingForItsOwnChildOnly) {
  const std::filesystem::path program = copy_launch_child(dir.path());
  constexpr int kThreads = 4;
  constexpr int kStartsEach = 3;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kStartsEach; ++i) {
        const Result<void> started = launcher.start_detached(program, {std::to_string(t)});
        if (!started.ok()) {
          failures[t] += started.error() + "\n";
        }
      }
    });
  }
  join_within(threads, "the starting threads");
  for (const std::string& failure : failures) {
    EXPECT_EQ(failure, "");
  }
  release_launch_children(dir.path());
  const auto reports = wait_for_launch_reports(dir.path(), kThreads * kStartsEach);
  EXPECT_EQ(reports.size(), static_cast<std::size_t>(kThreads * kStartsEach));
}

// A stand-in for pkexec: it reports its arguments (in hexadecimal), its parent and its session,
// then waits for "release" beside it, as an elevation prompt would wait for the user.
constexpr char kElevatorScript[] = R"script(#!/bin/sh
folder=$(dirname "$0")
hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
{
  for argument in "$@"; do echo "argument $(hex "$argument")"; done
  echo "pid $$"
  echo "parent $PPID"
  set -- $(cat /proc/$$/stat)
  echo "session $6"
} > "$folder/report-$$.tmp" && mv "$folder/report-$$.tmp" "$folder/report-$$.txt"
waited=0
while [ ! -e "$folder/release" ] && [ $waited -lt 600 ]; do
  sleep 0.1
  waited=$((waited + 1))
done
)script";

TEST_F(LauncherLinuxTest, StartElevatedRunsAptGetThroughTheElevatorWhoseParentLastsAsLongAsIt) {
  const std::filesystem::path elevator = dir / "pkexec stand-in";
  write_file(elevator, kElevatorScript);
  std::filesystem::permissions(elevator, std::filesystem::perms::owner_all);
  const std::filesystem::path installer = dir / "Halvenor Setup 2.0.deb";

  const Result<void> started = launcher.start_elevated(installer, elevator);
  ASSERT_TRUE(started.ok()) << started.error();

  const auto reports = wait_for_launch_reports(dir.path());
  ASSERT_EQ(reports.size(), 1u);
  const auto& report = reports[0];
  EXPECT_EQ(report.arguments, (std::vector<std::string>{"/usr/bin/apt-get", "install", "--yes",
                                                        "--reinstall", installer.string()}));
  EXPECT_NE(report.fact("session"), std::to_string(::getsid(0)));
  // pkexec refuses to run for a parent that is gone: the parent is a copy of this program that
  // does nothing but wait, not init and not this process.
  const std::string parent = report.fact("parent");
  EXPECT_NE(parent, "1");
  EXPECT_NE(parent, std::to_string(::getpid()));
  std::error_code error;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + parent + "/exe", error),
            std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_NE(process_state(parent), "");
  EXPECT_NE(process_state(parent), "Z");

  // It ends with the elevator (a zombie where no init reaps what it adopts).
  release_launch_children(dir.path());
  EXPECT_TRUE(wait_until([&] {
    const std::string state = process_state(parent);
    return state.empty() || state == "Z";
  })) << "the elevator's parent is still running";
}

TEST_F(LauncherLinuxTest, StartElevatedFailsWhenTheElevatorCannotBeStarted) {
  const std::filesystem::path elevator = dir / "no such elevator";
  const Result<void> started = launcher.start_elevated(dir / "halvenor.deb", elevator);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "cannot start " + elevator.string() + ": No such file or directory");
}

TEST(SystemProgramFolderLinuxTest, IsUsrBin) {
  EXPECT_EQ(system_program_folder(), std::filesystem::path("/usr/bin"));
}

}  // namespace
}  // namespace halvenor::platform
