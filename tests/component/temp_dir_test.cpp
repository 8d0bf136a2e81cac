// The temporary folders and file helpers every file test stands on: byte-exact comparisons of
// config.json or the log only mean something when the helpers themselves change no byte.

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/text.h"

namespace halvenor {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(TempDirTest, EachFolderIsNewAndEmpty) {
  TempDir first;
  TempDir second;
  EXPECT_NE(first.path(), second.path());
  for (const TempDir* dir : {&first, &second}) {
    EXPECT_TRUE(fs::is_directory(dir->path()));
    EXPECT_TRUE(fs::is_empty(dir->path()));
  }
}

TEST(TempDirTest, EverythingInsideIsRemovedWithIt) {
  fs::path removed;
  {
    TempDir dir;
    removed = dir.path();
    write_file(dir / "logs" / "deeper" / "agent.log", "line\n");
    write_file(dir.path() / fs::path(u8"家长 配置.json"), "{}");
    // Read-only entries: a read-only file cannot be deleted on Windows, and on Linux a folder
    // without write permission keeps its entries (for any user but root).
    const fs::path locked = dir / "logs" / "read-only.txt";
    write_file(locked, "kept?");
    const auto no_write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    fs::permissions(locked, no_write, fs::perm_options::remove);
    fs::permissions(dir / "logs", no_write, fs::perm_options::remove);
  }
  EXPECT_FALSE(fs::exists(removed)) << path_to_utf8(removed);
}

TEST(TempDirTest, FilesAreWrittenAndReadAsBytes) {
  TempDir dir;
  // Line ends of both kinds, a lone CR, NUL, a byte that is not UTF-8 and Ctrl-Z (end of text
  // for a Windows text-mode read) must all pass unchanged.
  static constexpr char kRaw[] =
      "a\r\nb\nc\rd\0e\xFF\x1A"
      "f";  // split so that the 'f' is not read as a hex digit
  const std::string bytes(kRaw, sizeof kRaw - 1);
  const fs::path path = dir.path() / fs::path(u8"配置") / "bytes.bin";
  write_file(path, bytes);
  EXPECT_EQ(fs::file_size(path), bytes.size());
  EXPECT_EQ(read_file(path), bytes);

  write_file(path, "short");
  EXPECT_EQ(read_file(path), "short") << "a rewrite replaces the whole file";
}

TEST(TempDirTest, ReadingAMissingFileThrows) {
  TempDir dir;
  EXPECT_THROW(read_file(dir / "missing.json"), std::runtime_error);
}

}  // namespace
}  // namespace halvenor
