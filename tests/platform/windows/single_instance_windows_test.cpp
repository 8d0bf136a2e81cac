// What only the Windows single-instance markers have: names in the namespaces of the object
// manager. The rest is in ../single_instance_test.cpp; a second agent in the session is in
// tests/process/windows/.

#include <gtest/gtest.h>

#include <string>

#include "platform/this_system.h"
#include "platform/windows/windows_platform.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::unique_name;
using Outcome = InstanceClaim::Outcome;

TEST(SingleInstanceWindowsTest, ANameInANamespaceThatDoesNotExistFails) {
  // Backslashes separate a namespace from the name; an unknown namespace does not exist.
  WindowsSingleInstance instances;
  const std::string name = "NoSuchNamespace\\" + unique_name("halvenor-test");
  InstanceClaim claim = instances.claim(name);
  EXPECT_EQ(claim.outcome, Outcome::failed);
  EXPECT_EQ(claim.marker, nullptr);
  EXPECT_EQ(claim.error.rfind("cannot create the mutex '" + name + "': ", 0), 0u) << claim.error;
}

}  // namespace
}  // namespace halvenor::platform
