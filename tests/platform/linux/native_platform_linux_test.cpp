// The native platform as the Linux agent assembles it: the real services, wired to the user's
// directories.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/platform.h"
#include "support/env_override.h"
#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::EnvOverride;
using halvenor::testing::TempDir;

// Builds the real platform over two temporary folders and uses its services in turn, checking the
// files they leave there: a lock in the runtime folder and a key in the data folder.
TEST(NativePlatformTest, WiresTheLinuxServicesToTheUsersDirectories) {
  TempDir runtime;
  TempDir data;
  // Both variables are set before the platform is made, so no service can pick up the user's real
  // folders. Destruction runs in reverse, so the platform goes before the variables are restored
  // and the folders removed.
  EnvOverride runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
  EnvOverride data_home("XDG_DATA_HOME", data.path().string());
  auto native = make_native_platform();
  Platform& services = native->services();

  InstanceClaim claim = services.single_instance.claim("HalvenorAgent");
  EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::acquired) << claim.error;
  // The lock file's name is the claimed name plus ".lock".
  EXPECT_TRUE(std::filesystem::exists(runtime / "HalvenorAgent.lock"));

  auto blob = services.secrets.protect("x");
  ASSERT_TRUE(blob.ok()) << blob.error();
  EXPECT_TRUE(std::filesystem::exists(data / "halvenor" / "secret.key"));

  auto echoed = services.processes.run("printf", {"ok"}, 5);
  ASSERT_TRUE(echoed.ok()) << echoed.error();
  EXPECT_EQ(echoed.value().standard_output, "ok");

  EXPECT_EQ(services.hardware_id.methods().size(), 2u);
  const double before = services.clock.monotonic();
  services.clock.sleep(0.01);
  EXPECT_GT(services.clock.monotonic(), before);
}

}  // namespace
}  // namespace halvenor::platform
