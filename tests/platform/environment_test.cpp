// The environment override the tests use, read back through the product's own get_env: a test
// that sets HALVENOR_CONFIG_DIR or HALVENOR_DEBUG only means something when the product sees
// exactly that value.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/environment.h"
#include "support/env_override.h"

namespace halvenor {
namespace {

using platform::get_env;
using testing::EnvOverride;

constexpr const char* kName = "HALVENOR_TEST_OVERRIDE";

TEST(EnvOverrideTest, ProductSeesTheValueAndTellsUnsetFromEmpty) {
  const std::optional<std::string> values[] = {
      std::nullopt,
      std::string(),
      std::string("plain"),
      std::string("C:\\Users\\小明\\Halvenor värde"),
  };
  for (const auto& value : values) {
    SCOPED_TRACE(value ? "'" + *value + "'" : "unset");
    EnvOverride set(kName, value);
    EXPECT_EQ(get_env(kName), value);
  }
}

TEST(EnvOverrideTest, EarlierStateComesBackIncludingEmptyAndUnset) {
  const std::optional<std::string> before[] = {std::nullopt, std::string(), std::string("kept")};
  for (const auto& earlier : before) {
    SCOPED_TRACE(earlier ? "'" + *earlier + "'" : "unset");
    EnvOverride outer(kName, earlier);
    {
      EnvOverride inner(kName, std::string("inner"));
      ASSERT_EQ(get_env(kName), std::optional<std::string>("inner"));
    }
    EXPECT_EQ(get_env(kName), earlier);
    {
      EnvOverride inner(kName, std::nullopt);
      ASSERT_EQ(get_env(kName), std::nullopt);
    }
    EXPECT_EQ(get_env(kName), earlier);
  }
  EXPECT_EQ(get_env(kName), std::nullopt) << "nothing is left behind";
}

}  // namespace
}  // namespace halvenor
