// The paths of the built programs, as the tests of this suite reach them.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/windows/wide_text.h"
#include "support/windows/win32_test_support.h"

namespace halvenor::testing {
namespace {

TEST(BuildPaths, ProgramsOfThisBuildAreReachable) {
  for (const std::string built : {HALVENOR_AGENT_PATH, HALVENOR_TEST_CHILD_PATH}) {
    SCOPED_TRACE(built);
    const std::filesystem::path path = host_program_path(built);
    EXPECT_TRUE(path.is_absolute()) << platform::to_utf8(path.native());
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << platform::to_utf8(path.native());
    if (running_under_wine() && built.front() == '/') {
      // Wine's own mapping and the plain drive Z: reach the same file.
      EXPECT_TRUE(std::filesystem::equivalent(path, z_drive_path(built)));
    }
  }
}

}  // namespace
}  // namespace halvenor::testing
