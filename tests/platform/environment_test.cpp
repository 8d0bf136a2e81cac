// The environment as the platform layer reads it, on this build's system: variables (and the
// override the tests set them with, read back through the product's own get_env: a test that
// sets HALVENOR_CONFIG_DIR or HALVENOR_DEBUG only means something when the product sees exactly
// that value), the home folder and the program's own file. What only one system has is in
// linux/ and windows/.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/this_system.h"
#include "support/env_override.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::EnvOverride;
using halvenor::testing::utf8_path;

constexpr const char* kName = "HALVENOR_TEST_OVERRIDE";

TEST(EnvironmentTest, VariablesReadAsUtf8AndUnsetDiffersFromEmpty) {
  struct Case {
    const char* what;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"unset", std::nullopt},
      {"set but empty", std::string()},
      {"plain", std::string("plain")},
      {"a Windows path", std::string("C:\\Users\\kid\\.halvenor")},
      {"blanks and accents", std::string("v\xC3\xA4rde with spaces")},
      {"outside ASCII", std::string("Zo\xC3\xAB \xE5\xAF\x86\xE7\xA0\x81 \xF0\x9F\x8E\xAE")},
      {"a path outside ASCII",
       std::string("C:\\Users\\\xE5\xB0\x8F\xE6\x98\x8E\\Halvenor v\xC3\xA4rde")},
      // Longer than the first buffer on Windows, so that reading it needs a second call.
      {"long", std::string(5000, 'x') + "\xE2\x9C\x93"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnvOverride variable(kName, c.value);
    EXPECT_EQ(get_env(kName), c.value);
  }
}

TEST(EnvironmentTest, OverridesGiveBackTheEarlierStateIncludingEmptyAndUnset) {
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

TEST(EnvironmentTest, HomeIsTheVariableElseTheAccountsHome) {
  // HOME on Linux, USERPROFILE on Windows: what the user (or a test) chose wins.
  for (const std::string chosen : {"/somewhere/else", "C:\\Users\\Zo\xC3\xAB"}) {
    SCOPED_TRACE(chosen);
    EnvOverride home(halvenor::testing::home_variable(), chosen);
    EXPECT_EQ(utf8_path(home_directory()), chosen);
  }
  const std::filesystem::path account = halvenor::testing::account_home();
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    EnvOverride home(halvenor::testing::home_variable(), value);
    const std::filesystem::path found = home_directory();
    EXPECT_TRUE(found.is_absolute()) << utf8_path(found);
    EXPECT_TRUE(std::filesystem::is_directory(found)) << utf8_path(found);
    EXPECT_EQ(found, account) << utf8_path(found) << " is not " << utf8_path(account);
  }
}

TEST(EnvironmentTest, ExecutablePathIsThisTestProgram) {
  const std::filesystem::path path = executable_path();
  EXPECT_TRUE(path.is_absolute()) << utf8_path(path);
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << utf8_path(path);
  // The same file, whichever way the path is spelled.
  EXPECT_TRUE(std::filesystem::equivalent(path, halvenor::testing::this_program_file()))
      << utf8_path(path);
}

}  // namespace
}  // namespace halvenor::platform
