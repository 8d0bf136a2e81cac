// What only Linux files have: permissions, which a replaced file keeps and a new one takes from
// the umask, a write that fails half way (a file size limit), and writers of one file in several
// threads at once. The rest is in ../files_test.cpp.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

TEST(FilesLinuxTest, WritersInOneProcessNeverTakeEachOthersTemporaryFilesForLeftovers) {
  TempDir dir;
  // Each write clears leftovers of the same file first; the temporary file of another thread of
  // this very process, under way at that moment, is not one of them, so every write succeeds.
  // (Windows refuses renames over a file that another rename is replacing at that moment, so
  // there the writers of one file must take turns anyway.)
  const auto path = dir / "state.json";
  constexpr int kThreads = 4;
  constexpr int kWrites = 50;
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        const Result<void> written = replace_text_file(path, std::to_string(t) + "\n");
        if (!written.ok()) {
          failures[t].push_back(written.error());
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], std::vector<std::string>{}) << "thread " << t;
  }
  EXPECT_EQ(read_file(path).size(), 2u);
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"state.json"});
}

}  // namespace
}  // namespace halvenor::platform
