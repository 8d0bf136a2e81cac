// Single-instance markers of this build's system (a locked file on Linux, a named mutex on
// Windows): held until released, one per name, refused to another claim in this process or in
// another process. What only one system has is in linux/ and windows/.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/agent_mutex.h"
#include "platform/single_instance.h"
#include "platform/this_system.h"
#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::TempDir;
using halvenor::testing::unique_name;
using halvenor::testing::utf8_path;
using Outcome = InstanceClaim::Outcome;

class SingleInstanceTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<SingleInstance> instances = halvenor::testing::system_single_instance(dir.path());
};

TEST_F(SingleInstanceTest, HoldsANameUntilTheMarkerIsReleased) {
  const std::string name = unique_name("halvenor-test");
  InstanceClaim first = instances->claim(name);
  ASSERT_EQ(first.outcome, Outcome::acquired) << first.error;
  ASSERT_NE(first.marker, nullptr);

  for (int attempt = 0; attempt < 2; ++attempt) {
    InstanceClaim second = instances->claim(name);
    EXPECT_EQ(second.outcome, Outcome::already_exists);
    EXPECT_EQ(second.marker, nullptr);
    EXPECT_EQ(second.error, "");
  }

  // A refused claim must not keep the marker alive: once the first one goes, the name is free.
  first.marker.reset();
  InstanceClaim again = instances->claim(name);
  EXPECT_EQ(again.outcome, Outcome::acquired) << again.error;
  EXPECT_NE(again.marker, nullptr);
}

TEST_F(SingleInstanceTest, NamesAreIndependent) {
  const std::string first = unique_name("halvenor-test-a");
  const std::string second = unique_name("halvenor-test-b");
  InstanceClaim a = instances->claim(first);
  InstanceClaim b = instances->claim(second);
  EXPECT_EQ(a.outcome, Outcome::acquired) << a.error;
  EXPECT_EQ(b.outcome, Outcome::acquired) << b.error;
  EXPECT_EQ(instances->claim(first).outcome, Outcome::already_exists);
  EXPECT_EQ(instances->claim(second).outcome, Outcome::already_exists);
}

TEST_F(SingleInstanceTest, NamesNoSystemCanHoldFail) {
  struct Case {
    const char* what;
    std::string name;
    std::string error_start;
  };
  const Case cases[] = {
      // An empty name would make an unnamed mutex, new for every caller, or a file named
      // ".lock".
      {"empty", "", "invalid instance name ''"},
      {"with a NUL", std::string("a\0b", 3), "invalid instance name '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstanceClaim claim = instances->claim(c.name);
    EXPECT_EQ(claim.outcome, Outcome::failed);
    EXPECT_EQ(claim.marker, nullptr);
    EXPECT_EQ(claim.error.rfind(c.error_start, 0), 0u) << claim.error;
  }
}

TEST_F(SingleInstanceTest, AnotherProcessFindsAHeldNameTakenAndAReleasedOneFree) {
  const std::string name = unique_name("halvenor-test-shared");
  auto runner = halvenor::testing::system_process_runner();
  auto claim_in_a_child = [&] {
    auto result = runner->run(utf8_path(halvenor::testing::test_child_program()),
                              {"claim", name, utf8_path(dir.path())}, 60);
    return result.ok() ? result.value().standard_output : "cannot run the child: " + result.error();
  };
  {
    InstanceClaim held = instances->claim(name);
    ASSERT_EQ(held.outcome, Outcome::acquired) << held.error;
    EXPECT_EQ(claim_in_a_child(), "already_exists");
  }
  EXPECT_EQ(claim_in_a_child(), "acquired");
}

TEST_F(SingleInstanceTest, AppMutexOverTheSystemsMarkers) {
  const std::string name = unique_name("halvenor-test-app");
  AppMutex first(*instances, name);
  AppMutex second(*instances, name);
  ASSERT_TRUE(first.acquire());
  EXPECT_FALSE(second.acquire());
  EXPECT_FALSE(second.held());
  first.release();
  EXPECT_TRUE(second.acquire());
}

}  // namespace
}  // namespace halvenor::platform
