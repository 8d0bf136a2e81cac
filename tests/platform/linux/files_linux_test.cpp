// What only Linux files have: permissions, which a replaced file keeps and a new one takes from
// the umask, and a write that fails half way (a file size limit). The rest is in
// ../files_test.cpp.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/files.h"
#include "platform/linux/file_modes.h"
#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::entries_of;
using halvenor::testing::mode_of;
using halvenor::testing::read_file;
using halvenor::testing::TempDir;
using halvenor::testing::UmaskOverride;
using halvenor::testing::write_file;

TEST(FilesLinuxTest, ReplaceTextFileReplacesAndKeepsThePermissions) {
  TempDir dir;
  const auto path = dir / "config.json";
  write_file(path, "old content that is longer than the new one\n");
  std::filesystem::permissions(path, std::filesystem::perms(0640));
  Result<void> written = replace_text_file(path, "new\n");
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(read_file(path), "new\n");
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"config.json"});
}

TEST(FilesLinuxTest, ReplaceTextFileGivesANewFileTheUsualMode) {
  const struct {
    mode_t mask;
    mode_t mode;
  } cases[] = {{022, 0644}, {077, 0600}, {027, 0640}};
  for (const auto& c : cases) {
    TempDir dir;
    UmaskOverride mask(c.mask);
    ASSERT_TRUE(replace_text_file(dir / "new.txt", "x").ok());
    EXPECT_EQ(mode_of(dir / "new.txt"), c.mode) << std::oct << c.mask;
  }
}

TEST(FilesLinuxTest, ReplaceTextFileKeepsTheOldFileWhenWritingFails) {
  // A file size limit makes the write itself fail, which works even for root.
  TempDir dir;
  const auto path = dir / "config.json";
  write_file(path, "old\n");
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<void> written = replace_text_file(path, std::string(4096, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "cannot write " + path.string() + ": File too large");
  EXPECT_EQ(read_file(path), "old\n");
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"config.json"});
}

}  // namespace
}  // namespace halvenor::platform
