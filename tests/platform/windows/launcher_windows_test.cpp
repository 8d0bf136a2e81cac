// What only the Windows launcher has: no handle of the agent reaches the program, the way out of
// the agent's job, the installer started through the shell's "runas" verb, the system folder.
// The rest is in ../launcher_test.cpp.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/launch_reports.h"
#include "platform/this_system.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"
#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::copy_launch_child;
using halvenor::testing::launch_child_program;
using halvenor::testing::release_launch_children;
using halvenor::testing::TempDir;
using halvenor::testing::utf8_path;
using halvenor::testing::wait_for_launch_reports;

class LauncherWindowsTest : public ::testing::Test {
 protected:
  TempDir dir;
  WindowsLauncher launcher;
};

TEST_F(LauncherWindowsTest, NoHandleOfTheAgentReachesTheProgramAndItHasNoConsoleWindow) {
  // A file the agent holds open with no sharing at all, through a handle that may be inherited.
  const std::filesystem::path held_file = dir / "held by the agent";
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle held(CreateFileW(held_file.c_str(), GENERIC_WRITE, 0, &inheritable, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held) << win32_error_text(GetLastError());
  const std::filesystem::path program = copy_launch_child(dir.path());

  const Result<void> started = launcher.start_detached(program, {"argument"});
  ASSERT_TRUE(started.ok()) << started.error();
  held.reset();
  // The program is still waiting for its release: had it inherited the handle, the file would
  // still be open without sharing, and this open would fail.
  Handle reopened(CreateFileW(held_file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  EXPECT_TRUE(reopened) << win32_error_text(GetLastError());
  reopened.reset();

  release_launch_children(dir.path());
  const auto reports = wait_for_launch_reports(dir.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].arguments, std::vector<std::string>{"argument"});
  EXPECT_EQ(reports[0].fact("console_window"), "no");
}

// Runs the launch child's "--launch" mode inside a new job with `limits`, so that the launcher
// starts `program` from inside that job (the test itself stays out of it: a process never leaves
// its job). The job is returned, to live as long as the test needs it.
Handle launch_from_job(DWORD limits, const std::filesystem::path& program) {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  EXPECT_TRUE(job) << win32_error_text(GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION information{};
  information.BasicLimitInformation.LimitFlags = limits;
  EXPECT_TRUE(SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &information,
                                      sizeof information))
      << win32_error_text(GetLastError());
  const std::string launcher_program = utf8_path(launch_child_program());
  const auto line = command_line_for(launcher_program, {"--launch", utf8_path(program), "job"});
  EXPECT_TRUE(line.ok());
  std::wstring command = line.value();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(to_wide(launcher_program).c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup, &started)) {
    ADD_FAILURE() << "the launching child did not start: " << win32_error_text(GetLastError());
    return job;
  }
  Handle process(started.hProcess);
  Handle thread(started.hThread);
  EXPECT_TRUE(AssignProcessToJobObject(job.get(), process.get()))
      << win32_error_text(GetLastError());
  ResumeThread(thread.get());
  EXPECT_EQ(
      WaitForSingleObject(process.get(), static_cast<DWORD>(halvenor::testing::kWaitLimit.count())),
      WAIT_OBJECT_0);
  DWORD exit_code = 0;
  GetExitCodeProcess(process.get(), &exit_code);
  EXPECT_EQ(exit_code, 0u) << "the launcher failed inside the job";
  return job;
}

TEST_F(LauncherWindowsTest, TheProgramLeavesTheAgentsJobWhereTheJobAllowsItAndStartsInItElse) {
  struct Case {
    const char* name;
    DWORD limits;
    const char* in_job;
  };
  // Both jobs end their processes when the last handle to them closes, as a job that the agent
  // was started in may do when the agent ends.
  const Case cases[] = {
      {"breakaway allowed", JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK,
       "no"},
      {"breakaway not allowed", JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, "yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path folder = dir / c.name;
    std::filesystem::create_directories(folder);
    const std::filesystem::path program = copy_launch_child(folder);
    const Handle job = launch_from_job(c.limits, program);
    release_launch_children(folder);
    const auto reports = wait_for_launch_reports(folder);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].arguments, std::vector<std::string>{"job"});
    EXPECT_EQ(reports[0].fact("in_job"), c.in_job);
  }
}

TEST_F(LauncherWindowsTest, StartElevatedRunsTheInstallerSilently) {
  const std::filesystem::path installer = copy_launch_child(dir.path(), "Halvenor Setup 2.0");

  const Result<void> started = launcher.start_elevated(installer, {});
  ASSERT_TRUE(started.ok()) << started.error();

  release_launch_children(dir.path());
  const auto reports = wait_for_launch_reports(dir.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].arguments, (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES"}));
  EXPECT_EQ(reports[0].fact("elevated"), "yes");
}

TEST_F(LauncherWindowsTest, StartElevatedOfAMissingInstallerIsAFailureWithTheSystemsReason) {
  const std::filesystem::path installer = dir / "missing setup.exe";
  const Result<void> started = launcher.start_elevated(installer, {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "cannot start " + utf8_path(installer) +
                                 " as administrator: " + win32_error_text(ERROR_FILE_NOT_FOUND));
}

TEST(SystemProgramFolderWindowsTest, IsSystem32OfTheWindowsFolder) {
  const std::filesystem::path folder = system_program_folder();
  const std::optional<std::string> windows = get_env("SystemRoot");
  ASSERT_TRUE(windows.has_value());
  EXPECT_EQ(CompareStringOrdinal(folder.c_str(), -1,
                                 (std::filesystem::path(to_wide(*windows)) / L"system32").c_str(),
                                 -1, TRUE),
            CSTR_EQUAL)
      << utf8_path(folder);
  EXPECT_TRUE(std::filesystem::exists(folder / L"kernel32.dll"));
}

}  // namespace
}  // namespace halvenor::platform
