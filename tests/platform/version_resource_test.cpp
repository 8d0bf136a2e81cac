// The program's own version: on Windows the FileVersion of the version resource the build wrote
// into the executable, on Linux the text the build passed in. Either way the version the build
// was configured with.

#include <gtest/gtest.h>

#include "platform/version_resource.h"
#include "ui/system_tray.h"

namespace halvenor::platform {
namespace {

TEST(VersionResourceTest, OwnFileVersionIsTheVersionOfTheBuild) {
  EXPECT_EQ(own_file_version(), HALVENOR_VERSION);
}

TEST(VersionResourceTest, TheTrayReadsItAsTheLocalVersion) {
  EXPECT_EQ(SystemTray::_load_version(), HALVENOR_VERSION);
}

}  // namespace
}  // namespace halvenor::platform
