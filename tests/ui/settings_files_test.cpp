// The configuration tool's file functions: which file it edits, how it reads the JSON file and
// the key=value installation template, and the form it writes, byte for byte. No window needed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/env_override.h"
#include "support/fakes.h"
#include "support/line_end.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "ui/agent_reconfig.h"

namespace halvenor {
namespace {

namespace fs = std::filesystem;
using agent_reconfig::load_config;
using agent_reconfig::save_config;
using testing::kHomeVariable;

// The test framework builds a new fixture for each test, so no file, secret state or log line
// passes from one test to the next. Within a test the log keeps growing until it is cleared.
class SettingsFiles : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::FakeSecretProtector secrets;
  testing::LogCapture log;
};

// The steps build on each other: first neither file exists, then only the template, then both, and
// the answer must change each time.
TEST_F(SettingsFiles, TheToolEditsTheUsersFileElseTheTemplateElseTheUsersFileToBe) {
  const fs::path home = dir / "home";
  const fs::path app = dir / "app";
  const fs::path user_file = home / ".halvenor" / "config.json";
  const fs::path template_file = app / "config.ini.template";
  // The expected paths lie under these two folders, so both overrides must be in place before the
  // first get_config_path call and last until the end of the test.
  testing::EnvOverride home_variable(kHomeVariable, path_to_utf8(home));
  testing::EnvOverride app_variable("HALVENOR_APP_DIR", path_to_utf8(app));
  // The configuration folder's variable is not the tool's business.
  testing::EnvOverride config_variable("HALVENOR_CONFIG_DIR", path_to_utf8(dir / "elsewhere"));

  EXPECT_EQ(agent_reconfig::get_config_path(), user_file);
  testing::write_file(template_file, "backend_url=x\n");
  EXPECT_EQ(agent_reconfig::get_config_path(), template_file);
  // The template is still there, so this shows that the user's file takes precedence over it.
  testing::write_file(user_file, "{}");
  EXPECT_EQ(agent_reconfig::get_config_path(), user_file);
}

TEST_F(SettingsFiles, LoadStartsFromThreeEmptyKeysAndTheFilesValuesWin) {
  // A missing file is an ordinary start, not a failure: the log check at the end of this test
  // covers this load too.
  EXPECT_EQ(load_config(dir / "missing.json", secrets),
            Json({{"backend_url", ""}, {"device_name", ""}, {"target_username", ""}}));

  testing::write_file(dir / "config.json",
                      R"({"device_id": "d", "backend_url": "http://b", "nas_password": )"
                      R"("dpapi:RkFLRVtraWRdd3A=", "port": 8})");
  const Json record = load_config(dir / "config.json", secrets);
  // Comparing the dumped text also pins the key order. device_id comes first in the file but lands
  // after the three default keys, while backend_url gets its new value in its default place. Keys
  // the tool has no default for are kept, and port stays a number.
  EXPECT_EQ(record.dump(), R"({"backend_url":"http://b","device_name":"","target_username":"",)"
                           R"("device_id":"d","nas_password":"pw","port":8})");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SettingsFiles, TheTemplateIsReadAsKeyValueLines) {
  // Each line is an edge case: a section header and a line without an equals sign are skipped, and
  // so is [x]=y although it has one. url=a=b splits at the first sign only, giving url the value
  // a=b.
  testing::write_file(dir / "config.ini.template",
                      "[agent]\r\n backend_url = http://a \nbackend_url=http://b\n"
                      "no equals here\n[x]=y\nurl=a=b\n=empty key\nnas_password=\n\n");
  const Json record = load_config(dir / "config.ini.template", secrets);
  // A later line wins, in the place of the first; white space around both halves goes.
  EXPECT_EQ(record.dump(), R"({"backend_url":"http://b","device_name":"","target_username":"",)"
                           R"("url":"a=b","":"empty key","nas_password":""})");
}

TEST_F(SettingsFiles, AFileThatCannotBeReadIsLoggedAndKeepsTheDefaults) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first text breaks off before its value; the second is valid JSON but not an object, so it
  // has no keys to merge.
  const std::vector<Case> cases = {
      {"not JSON", "{\"backend_url\": "},
      {"a list", "[1, 2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log outlives each round; without this the second case would find two lines instead of
    // one.
    log.clear();
    testing::write_file(dir / "config.json", c.bytes);
    const Json record = load_config(dir / "config.json", secrets);
    EXPECT_EQ(record, Json({{"backend_url", ""}, {"device_name", ""}, {"target_username", ""}}));
    ASSERT_EQ(log.lines().size(), 1u);
    // Searching backwards from position 0 can only match at the very start, so this checks the
    // prefix and leaves the reason after it open.
    EXPECT_EQ(log.lines()[0].rfind("[WARNING] Reconfig: Failed to load config: ", 0), 0u)
        << log.lines()[0];
  }
}

// Two ways to fail: a marked value that the protector cannot turn back, and a number where text is
// expected. Both loads still return a record.
TEST_F(SettingsFiles, APasswordThatCannotBeUnprotectedBecomesEmpty) {
  testing::write_file(dir / "config.json",
                      R"({"nas_password": "dpapi:bm90IGZvciB0aGlzIGFjY291bnQ="})");
  EXPECT_EQ(load_config(dir / "config.json", secrets)["nas_password"], "");
  testing::write_file(dir / "config.json", R"({"nas_password": 5})");
  EXPECT_EQ(load_config(dir / "config.json", secrets)["nas_password"], "");
}

TEST_F(SettingsFiles, SaveWritesTheFileFormWithTheProtectedPasswordOnly) {
  const Json record = {
      {"backend_url", "http://b"}, {"nas_username", "孩子"}, {"nas_password", "pw"}};
  // The nested folder does not exist yet, so the save has to create it.
  ASSERT_TRUE(save_config(dir / "nested" / "config.json", record, secrets));
  // The exact text pins the two-space indent, the record's key order, non-ASCII letters written
  // unescaped and no line end after the closing brace.
  EXPECT_EQ(
      testing::read_file(dir / "nested" / "config.json"),
      testing::with_line_ends("{\n  \"backend_url\": \"http://b\",\n  \"nas_username\": "
                              "\"孩子\",\n  \"nas_password\": \"dpapi:RkFLRVtraWRdd3A=\"\n}"));
  // The caller's record keeps the clear text.
  EXPECT_EQ(record["nas_password"], "pw");

  // Without protection the save still succeeds, but it drops the password key rather than write
  // the clear text.
  secrets.set_available(false);
  ASSERT_TRUE(save_config(dir / "config.json", record, secrets));
  const std::string written = testing::read_file(dir / "config.json");
  EXPECT_EQ(written, testing::with_line_ends(
                         "{\n  \"backend_url\": \"http://b\",\n  \"nas_username\": \"孩子\"\n}"));
  EXPECT_EQ(written.find("pw"), std::string::npos);
}

TEST_F(SettingsFiles, ASaveThatFailsSaysSoAndReturnsFalse) {
  // A regular file stands where the parent folder is needed, so the folder cannot be made,
  // whatever rights the user running the test has.
  testing::write_file(dir / "blocked", "a file where a folder should be");
  EXPECT_FALSE(save_config(dir / "blocked" / "config.json", Json::object(), secrets));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("[ERROR] Reconfig: Failed to save config: ", 0), 0u)
      << log.lines()[0];
}

}  // namespace
}  // namespace halvenor
