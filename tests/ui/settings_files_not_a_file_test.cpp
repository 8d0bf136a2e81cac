// The configuration tool's read of the file it edits when something else stands in its place: a
// folder, a huge file, and on Linux a FIFO or a link to an endless device. The tool neither waits
// for ever nor reads without end: it says why, naming the file, and starts from the defaults.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/text.h"
#include "support/bounded_wait.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "ui/agent_reconfig.h"

namespace halvenor {
namespace {

namespace fs = std::filesystem;

TEST(SettingsFilesNotAFile, IsLoggedWithTheReasonAndTheDefaultsAreKept) {
  struct Case {
    std::string name;
    std::string file;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"folder", "config.json", [](const fs::path& path) { fs::create_directories(path / "x"); },
       "not a regular file"},
      // 2 GiB without writing them: the file system leaves a hole.
      {"huge file", "config.json",
       [](const fs::path& path) {
         testing::write_file(path, "{");
         fs::resize_file(path, std::uintmax_t{2} << 30);
       },
       "larger than 1 MiB"},
      {"huge template", "config.ini.template",
       [](const fs::path& path) {
         testing::write_file(path, "backend_url=x\n");
         fs::resize_file(path, std::uintmax_t{2} << 30);
       },
       "larger than 1 MiB"},
  };
#ifndef _WIN32
  cases.push_back({"FIFO", "config.json",
                   [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                   "not a regular file"});
  cases.push_back({"link to /dev/zero", "config.json",
                   [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
                   "not a regular file"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::FakeSecretProtector secrets;
    testing::LogCapture log;
    const fs::path path = dir / c.file;
    c.make(path);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    Json record;
    testing::finishes_within("the tool's read of " + c.name,
                             [&] { record = agent_reconfig::load_config(path, secrets); });
    EXPECT_EQ(record, Json({{"backend_url", ""}, {"device_name", ""}, {"target_username", ""}}));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[WARNING] Reconfig: Failed to load config: cannot read " +
                                       path_to_utf8(path) + ": " + c.reason});
  }
}

}  // namespace
}  // namespace halvenor
