// What only Linux files have: permissions, which a replaced file keeps and a new one takes from
// the umask, a write that fails half way (a file size limit), and the temporary files that a
// killed writer leaves, which the next write of the same file removes. The rest is in
// ../files_test.cpp.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The id of a process that has ended and been reaped: what a writer killed half way leaves in
// the names of its temporary files.
pid_t ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(FilesLinuxTest, ReplaceTextFileRemovesTheTemporaryFilesThatKilledWritersLeft) {
  TempDir dir;
  const std::string ended = std::to_string(ended_process_id());
  const std::string own = std::to_string(::getpid());
  const std::string running = std::to_string(::getppid());
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {".state.json.tmp-" + ended + "-3", true},     // its writer was killed
      {".state.json.tmp-" + ended + "-4", true},     // a second one of the same writer
      {".state.json.tmp-" + own + "-99999", true},   // an earlier process with this id
      {".state.json.tmp-" + running + "-1", false},  // its writer may still finish it
      {".other.json.tmp-" + ended + "-1", false},    // another file's, left to its own writes
      {"state.json.tmp-" + ended + "-1", false},     // not our naming
      {".state.json.tmp-" + ended, false},
      {".state.json.tmp-" + ended + "-", false},
      {".state.json.tmp--" + ended, false},
      {".state.json.tmp-x" + ended + "-1", false},
      {".state.json.tmp-" + ended + "-1-2", false},
      {".state.json.tmp-0-1", false},
      {".state.json.tmp-99999999999-1", false},  // no process id is that large
      {".state.json.tmp-" + ended + "-5.bak", false},
  };
  std::set<std::string> kept{"state.json"};
  for (const auto& c : cases) {
    write_file(dir / c.name, "half");
    if (!c.removed) {
      kept.insert(c.name);
    }
  }
  // A folder of that naming is not a temporary file: it stays.
  const std::string folder = ".state.json.tmp-" + ended + "-6";
  std::filesystem::create_directory(dir / folder);
  kept.insert(folder);

  ASSERT_TRUE(replace_text_file(dir / "state.json", "new\n").ok());
  EXPECT_EQ(read_file(dir / "state.json"), "new\n");
  EXPECT_EQ(entries_of(dir.path()), kept);
}

TEST(FilesLinuxTest, WritersInOneProcessNeverTakeEachOthersTemporaryFilesForLeftovers) {
  // Each write clears leftovers of the same file first; the temporary file of another thread of
  // this very process, under way at that moment, is not one of them, so every write succeeds.
  TempDir dir;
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
