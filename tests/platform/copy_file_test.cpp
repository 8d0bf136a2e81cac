// Copies of files with their times, on this build's system: the content, the modification and
// access times, the file at the target replaced, and a copy onto the file itself refused before
// anything is written.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/this_system.h"
#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::FileTimes;
using halvenor::testing::kWindows;
using halvenor::testing::noise_bytes;
using halvenor::testing::read_file;
using halvenor::testing::reasons_for;
using halvenor::testing::Refusal;
using halvenor::testing::TempDir;
using halvenor::testing::utf8_path;
using halvenor::testing::write_file;

// Moments long past, with fractions of a second that both systems keep (steps of 100 ns), and
// the access time before the modification time, so that neither can pass for the other.
constexpr FileTimes kOldTimes{981'173'106'123'456'700, 1'234'567'890'987'654'300};

// The framework builds a new fixture for each test, so no test finds files that another one left
// in the folder.
class CopyFileTest : public ::testing::Test {
 protected:
  TempDir dir;
};

// Each case writes a source, and a file at the target where the case has one, gives the source its
// old times, copies it and then compares the target's times and content. A fatal assertion ends
// the whole test, so the cases after a failed copy do not run.
TEST_F(CopyFileTest, CopiesTheContentAndBothTimesReplacingWhatWasThere) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> target_before;  // nothing: no file there
  };
  const Case cases[] = {
      {"empty file", "", std::nullopt},
      {"small file", "Option Explicit\r\nWScript.Quit 0\r\n", std::nullopt},
      // More than one piece of the copy's reads and writes.
      {"large file", noise_bytes(300'000), std::nullopt},
      {"over a longer file", "short", std::string(100'000, 'x')},
      {"over a shorter file", noise_bytes(70'000), "old"},
      {"over an empty file", "new", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name is part of both file names, as in "small file source" and "small file copy",
    // because all cases share one folder and must not meet each other's files.
    const std::filesystem::path from = dir / (std::string(c.name) + " source");
    const std::filesystem::path to = dir / (std::string(c.name) + " copy");
    write_file(from, c.content);
    // An empty string still counts as a value here: "over an empty file" creates a target of zero
    // bytes, while nullopt creates none.
    if (c.target_before) {
      write_file(to, *c.target_before);
    }
    // This has to follow the write, which would set the modification time to the present. A target
    // written above keeps its present times, so the old ones can reach it only through the copy.
    halvenor::testing::set_file_times(from, kOldTimes);

    const Result<void> copied = copy_file_with_times(from, to);
    ASSERT_TRUE(copied.ok()) << copied.error();
    // The times first: reading the copy could move its access time on.
    EXPECT_EQ(halvenor::testing::file_times(to), kOldTimes);
    // Also catches a target that was not cut to length: "short" over 100,000 bytes would otherwise
    // leave 99,995 of the old ones behind it.
    EXPECT_EQ(read_file(to), c.content);
    EXPECT_EQ(read_file(from), c.content);
  }
}

TEST_F(CopyFileTest, NamesOutsideAsciiWork) {
  // Text with the u8 prefix is converted from UTF-8 on both systems, whereas Windows would read
  // plain char text in its code page.
  const std::filesystem::path folder = dir.path() / std::filesystem::path(u8"\u66F4\u65B0");
  std::filesystem::create_directories(folder);
  const std::filesystem::path from = folder / std::filesystem::path(u8"setup \u00E9t\u00E9.exe");
  const std::filesystem::path to = folder / std::filesystem::path(u8"\u5B89\u88C5.exe");
  write_file(from, "MZ");
  halvenor::testing::set_file_times(from, kOldTimes);

  const Result<void> copied = copy_file_with_times(from, to);
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(halvenor::testing::file_times(to), kOldTimes);
  EXPECT_EQ(read_file(to), "MZ");
}

TEST_F(CopyFileTest, ACopyOntoTheFileItselfIsRefusedAndLeavesItAsItWas) {
  const std::filesystem::path file = dir / "update.vbs";
  struct Case {
    const char* name;
    // A function rather than a path, because the link cases create their link when called, which
    // needs the file to exist already.
    std::function<std::filesystem::path()> same_file;
    // Cases that leave this out run on both systems. Where names are case-sensitive, the capitals
    // would name another file, and the copy would rightly succeed.
    bool applies = true;
  };
  const Case cases[] = {
      {"the same name", [&] { return file; }},
      {"a name through the folder itself", [&] { return dir / "." / "update.vbs"; }},
      {"a name through the parent folder",
       [&] { return dir / ".." / dir.path().filename() / "update.vbs"; }},
      {"a hard link",
       [&] {
         std::filesystem::create_hard_link(file, dir / "linked.vbs");
         return dir / "linked.vbs";
       }},
      // Windows' names ignore case.
      {"the name in capitals", [&] { return dir / "UPDATE.VBS"; }, kWindows},
      {"a symbolic link",
       [&] {
         std::filesystem::create_symlink(file, dir / "symbolic.vbs");
         return dir / "symbolic.vbs";
       },
       !kWindows},
  };
  for (const Case& c : cases) {
    if (!c.applies) {
      continue;
    }
    SCOPED_TRACE(c.name);
    const std::string content = "WScript.Echo \"keep me\"\r\n";
    // Written again for each case, so that damage done in one case cannot carry over into the
    // next.
    write_file(file, content);
    halvenor::testing::set_file_times(file, kOldTimes);
    const std::filesystem::path target = c.same_file();

    const Result<void> copied = copy_file_with_times(file, target);
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error(), "cannot copy " + utf8_path(file) + " to " + utf8_path(target) +
                                  ": they are the same file");
    // The access time is left out because merely reading the file may move it, which would not
    // show that anything was written.
    EXPECT_EQ(halvenor::testing::file_times(file).modification, kOldTimes.modification);
    EXPECT_EQ(read_file(file), content);
  }
}

TEST_F(CopyFileTest, AMissingSourceOrTargetFolderIsAFailureWithTheSystemsReasonAndBothNames) {
  write_file(dir / "present", "present");
  write_file(dir / "target", "left alone");
  struct Case {
    const char* name;
    std::filesystem::path from;
    std::filesystem::path to;
    // The system may word one refusal in several ways; any of them is accepted.
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {"missing source", dir / "absent", dir / "target", reasons_for(Refusal::missing_file)},
      {"source in a missing folder", dir / "no folder" / "absent", dir / "target",
       reasons_for(Refusal::missing_folder)},
      {"target in a missing folder", dir / "present", dir / "no folder" / "copy",
       reasons_for(Refusal::missing_folder)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> copied = copy_file_with_times(c.from, c.to);
    ASSERT_FALSE(copied.ok());
    // Whole messages are compared, so a right reason with a wrong or swapped path still fails.
    std::vector<std::string> acceptable;
    for (const std::string& reason : c.reasons) {
      acceptable.push_back("cannot copy " + utf8_path(c.from) + " to " + utf8_path(c.to) + ": " +
                           reason);
    }
    EXPECT_NE(std::find(acceptable.begin(), acceptable.end(), copied.error()), acceptable.end())
        << copied.error();
  }
  // Two of the cases aim at this file with a source that cannot be opened. A copy that emptied its
  // target before opening the source would show here.
  EXPECT_EQ(read_file(dir / "target"), "left alone");
}

}  // namespace
}  // namespace halvenor::platform
