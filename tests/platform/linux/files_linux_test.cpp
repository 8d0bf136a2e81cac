// What only Linux files have: permissions, which a replaced file keeps and a new one takes from
// the umask, a write that fails half way (a file size limit), writers of one file in several
// threads at once, and FIFOs, devices and the files of /proc in the place of a file to read. The
// rest is in ../files_test.cpp.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/linux/file_modes.h"
#include "platform/linux/posix_support.h"
#include "support/bounded_wait.h"
#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::entries_of;
using halvenor::testing::finishes_within;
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

// What a child can put at the place of one of the agent's files with Linux alone: a FIFO (whose
// open would wait for a writer for ever), a link to an endless device. Both are refused at once,
// and the check whether the file may exist neither waits nor says they are missing.
TEST(FilesLinuxTest, AFifoOrADeviceIsRefusedWithoutWaiting) {
  TempDir dir;
  const auto fifo = dir / "config.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto device_link = dir / "policy_cache.json";
  std::filesystem::create_symlink("/dev/zero", device_link);
  const auto folder_link = dir / "monitor_state.json";
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "folder", folder_link);
  for (const std::filesystem::path& path :
       {fifo, device_link, folder_link, std::filesystem::path("/dev/null")}) {
    SCOPED_TRACE(path.string());
    finishes_within("the checks of " + path.string(), [&] {
      EXPECT_TRUE(file_may_exist(path));
      auto read = read_regular_file(path, kMaxOwnFileBytes);
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), "cannot read " + path.string() + ": not a regular file");
    });
  }
}

TEST(FilesLinuxTest, AFifoWithAWriterIsRefusedToo) {
  // Open for writing by someone (the child's own program): an open would not wait here, and a
  // read would go on as long as the writer writes.
  TempDir dir;
  const auto fifo = dir / "monitor_state.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const FileDescriptor reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  const FileDescriptor writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  ASSERT_EQ(::write(writer.get(), "{}", 2), 2);
  finishes_within("the read of a FIFO with a writer", [&] {
    auto read = read_regular_file(fifo, kMaxOwnFileBytes);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "cannot read " + fifo.string() + ": not a regular file");
  });
}

TEST(FilesLinuxTest, ALinkToARegularFileIsReadThroughTheLink) {
  TempDir dir;
  write_file(dir / "elsewhere.json", "{\"date\": \"2025-03-01\"}");
  std::filesystem::create_symlink(dir / "elsewhere.json", dir / "monitor_state.json");
  auto read = read_regular_file(dir / "monitor_state.json", kMaxOwnFileBytes);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), "{\"date\": \"2025-03-01\"}");
}

TEST(FilesLinuxTest, AFileThatHoldsMoreThanItsSizeSaysIsStillBounded) {
  // The files of /proc are regular and say they are empty; what they hold shows only when read.
  // A file that grows during the read looks the same to the reader.
  const std::filesystem::path status = "/proc/self/status";
  auto whole = read_regular_file(status, kMaxOwnFileBytes);
  ASSERT_TRUE(whole.ok()) << whole.error();
  ASSERT_GT(whole.value().size(), 64u);
  EXPECT_EQ(whole.value().rfind("Name:", 0), 0u) << whole.value();

  auto bounded = read_regular_file(status, 64);
  ASSERT_FALSE(bounded.ok());
  EXPECT_EQ(bounded.error(), "cannot read /proc/self/status: larger than 64 bytes");
}

}  // namespace
}  // namespace halvenor::platform
