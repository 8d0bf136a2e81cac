// The stand-ins that tests put in the Wine prefix's system folder: the bare tool name reaches
// them, and when they go the prefix is as it was, also after a run that was killed half way.
// The prefix is shared by every later run, so a tool left replaced would change what they test.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"
#include "support/env_override.h"
#include "support/temp_dir.h"
#include "support/windows/system_tool_stand_in.h"
#include "support/windows/win32_test_support.h"

namespace halvenor::testing {
namespace {

namespace fs = std::filesystem;

const std::string kMarker = "the stand-in ran";

class SystemToolStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_under_wine()) {
      GTEST_SKIP() << "changes the system folder: only in Wine's test prefix";
    }
  }

  // What the bare tool name runs, as the agent would run it.
  std::string run_bare(const std::string& tool) {
    EnvOverride output("HALVENOR_FAKE_TOOL_OUTPUT", kMarker);
    const auto result = platform::WindowsProcessRunner().run(tool, {}, 60);
    return result ? result.value().standard_output : "failed: " + result.error();
  }

  fs::path stand_in = host_program_path(HALVENOR_FAKE_TOOL_PATH);
};

const wchar_t kPowerShell[] = L"WindowsPowerShell\\v1.0\\powershell.exe";

TEST_F(SystemToolStandInTest, ReplacesAToolOfTheSystemAndPutsItBack) {
  const fs::path powershell = system_folder() / kPowerShell;
  ASSERT_TRUE(fs::exists(powershell));
  const std::string original_bytes = read_file(powershell);
  const std::string own_answer = run_bare("powershell");
  ASSERT_NE(own_answer, kMarker);
  {
    SystemToolStandIn replaced(kPowerShell, stand_in);
    ASSERT_EQ(replaced.error(), "");
    EXPECT_EQ(run_bare("powershell"), kMarker);
  }
  EXPECT_EQ(read_file(powershell), original_bytes);
  EXPECT_FALSE(fs::exists(system_folder() / (std::wstring(kPowerShell) + L".halvenor-original")));
  EXPECT_EQ(run_bare("powershell"), own_answer);
}

TEST_F(SystemToolStandInTest, AddsAToolWithItsFoldersAndRemovesThemAll) {
  const fs::path top = system_folder() / "halvenor-stand-in-test";
  ASSERT_FALSE(fs::exists(top)) << "left by an earlier run";
  {
    SystemToolStandIn added(L"halvenor-stand-in-test\\deeper\\tool.exe", stand_in);
    ASSERT_EQ(added.error(), "");
    EXPECT_EQ(run_bare(platform::to_utf8((top / "deeper" / "tool.exe").native())), kMarker);
  }
  EXPECT_FALSE(fs::exists(top));
}

TEST_F(SystemToolStandInTest, PutsBackWhatAKilledRunLeft) {
  const fs::path powershell = system_folder() / kPowerShell;
  const fs::path kept = system_folder() / (std::wstring(kPowerShell) + L".halvenor-original");
  const std::string original_bytes = read_file(powershell);
  // A run killed while its stand-in was in place: the tool kept aside, the stand-in in its
  // place.
  ASSERT_TRUE(MoveFileExW(powershell.c_str(), kept.c_str(), 0));
  ASSERT_TRUE(CopyFileW(stand_in.c_str(), powershell.c_str(), TRUE));
  {
    SystemToolStandIn next(kPowerShell, stand_in);
    ASSERT_EQ(next.error(), "");
    EXPECT_EQ(run_bare("powershell"), kMarker);
  }
  EXPECT_EQ(read_file(powershell), original_bytes);
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace halvenor::testing
