// The launcher of this build's system against real programs: copies of the launch child
// (helpers/launch_child.cpp), which report their own start. What only one system has is in
// linux/ and windows/.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/hard_arguments.h"
#include "platform/launch_reports.h"
#include "platform/launcher.h"
#include "platform/this_system.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include "platform/windows/windows_platform.h"
#else
#include "platform/linux/linux_platform.h"
#endif

namespace halvenor::platform {
namespace {

using halvenor::testing::copy_launch_child;
using halvenor::testing::launch_child_program;
using halvenor::testing::launch_report_files;
using halvenor::testing::reasons_for;
using halvenor::testing::Refusal;
using halvenor::testing::release_launch_children;
using halvenor::testing::TempDir;
using halvenor::testing::utf8_path;
using halvenor::testing::wait_for_launch_reports;
using halvenor::testing::write_file;

#ifdef _WIN32
using SystemLauncher = WindowsLauncher;
#else
using SystemLauncher = LinuxLauncher;
#endif

class LauncherTest : public ::testing::Test {
 protected:
  TempDir dir;
  SystemLauncher launcher;
};

TEST_F(LauncherTest, StartsTheProgramWithItsArgumentsInItsFolderWithoutWaitingForIt) {
  const std::filesystem::path program = copy_launch_child(dir.path());
  const std::vector<std::string>& arguments = halvenor::testing::hard_arguments();

  const Result<void> started = launcher.start_detached(program, arguments);
  ASSERT_TRUE(started.ok()) << started.error();
  // The program reports only once it is released: had the start waited for it to end, it would
  // have come back only after the program gave up waiting, with its report written.
  EXPECT_TRUE(launch_report_files(dir.path()).empty()) << "the start waited for the program";
  release_launch_children(dir.path());

  const auto reports = wait_for_launch_reports(dir.path());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].arguments, arguments);
  EXPECT_EQ(reports[0].fact("released"), "yes");
  EXPECT_EQ(halvenor::testing::bytes_of_hex(reports[0].fact("folder")), utf8_path(dir.path()));
}

TEST_F(LauncherTest, AProgramThatCannotBeStartedIsAFailureWithTheSystemsReason) {
  write_file(dir / "notes.txt", "not a program");
  std::filesystem::create_directories(dir / "folder");
  struct Case {
    const char* name;
    std::filesystem::path program;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {"missing file", dir / "missing program", reasons_for(Refusal::missing_file)},
      {"missing folder", dir / "no folder" / "program", reasons_for(Refusal::missing_folder)},
      {"not a program", dir / "notes.txt", reasons_for(Refusal::run_not_a_program)},
      {"a folder", dir / "folder", reasons_for(Refusal::run_a_folder)},
      // Looked up from the working folder, wherever that is: refused before anything starts.
      {"relative name", std::filesystem::path("bin") / "program", {"not a full path"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> started = launcher.start_detached(c.program, {"argument"});
    ASSERT_FALSE(started.ok());
    std::vector<std::string> acceptable;
    for (const std::string& reason : c.reasons) {
      acceptable.push_back("cannot start " + utf8_path(c.program) + ": " + reason);
    }
    EXPECT_NE(std::find(acceptable.begin(), acceptable.end(), started.error()), acceptable.end())
        << started.error();
  }
}

TEST_F(LauncherTest, ExitNowEndsAtOnceWithTheCodeAndRunsNoExitHandlersAndFlushesNothing) {
  // The same program ended through std::exit shows what exit_now leaves out: the exit handler
  // writes its file, and the buffered output reaches the pipe.
  struct Case {
    const char* mode;
    bool handlers_run;
    std::string output;
  };
  const Case cases[] = {
      // ThreadSanitizer's own _exit flushes the standard streams before it ends the process.
      {"--exit-now", false, halvenor::testing::kThreadSanitizer ? "unflushed" : ""},
      {"--exit", true, "unflushed"},
  };
  const std::unique_ptr<ProcessRunner> runner = halvenor::testing::system_process_runner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::filesystem::path marker = dir / (std::string(c.mode).substr(2) + " handlers ran");
    const auto ran =
        runner->run(utf8_path(launch_child_program()), {c.mode, "7", utf8_path(marker)}, 60);
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(ran.value().exit_code, 7);
    EXPECT_EQ(std::filesystem::exists(marker), c.handlers_run);
    EXPECT_EQ(ran.value().standard_output, c.output);
  }
}

}  // namespace
}  // namespace halvenor::platform
