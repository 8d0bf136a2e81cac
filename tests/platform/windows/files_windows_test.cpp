// What only Windows files have: another program can hold a file open without sharing it, and
// then it cannot be replaced; devices and named pipes are reached by paths of their own. What both
// systems do is in ../files_test.cpp.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/files.h"
#include "platform/this_system.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide_text.h"
#include "support/bounded_wait.h"
#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::read_file;
using halvenor::testing::TempDir;
using halvenor::testing::utf8_path;
using halvenor::testing::write_file;

std::set<std::wstring> entries_of(const std::filesystem::path& directory) {
  std::set<std::wstring> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().native());
  }
  return names;
}

TEST(FilesWindowsTest, AFileHeldOpenWithoutSharingIsNotReplacedAndNothingIsLeft) {
  // Another program (an editor, a virus scanner) has the file open and shares it with no one.
  TempDir dir;
  const auto locked = dir / "locked.json";
  write_file(locked, "old");
  {
    const Handle holder(CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(holder) << win32_error_text(GetLastError());
    auto result = replace_text_file(locked, "new\n");
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("cannot write " + utf8_path(locked) + ": ", 0), 0u)
        << result.error();
    EXPECT_NE(result.error().find("(error "), std::string::npos) << result.error();
  }
  EXPECT_EQ(read_file(locked), "old");
  EXPECT_EQ(entries_of(dir.path()), std::set<std::wstring>{L"locked.json"});
}

// What can stand at the place of one of the agent's files on Windows besides a file: a device
// (NUL) and a named pipe with its server waiting (a read of it
// would wait for the server to write). Both are refused at once as not regular files.
TEST(FilesWindowsTest, ADeviceOrAPipeIsRefusedWithoutWaiting) {
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\halvenor-files-test-" + std::to_wstring(GetCurrentProcessId());
  const Handle server(CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096,
                                       4096, 0, nullptr));
  ASSERT_TRUE(server) << win32_error_text(GetLastError());
  for (const std::filesystem::path& path :
       {std::filesystem::path(L"\\\\.\\NUL"), std::filesystem::path(pipe_name)}) {
    SCOPED_TRACE(utf8_path(path));
    halvenor::testing::finishes_within("the read of " + utf8_path(path), [&] {
      auto read = read_regular_file(path, kMaxOwnFileBytes);
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), "cannot read " + utf8_path(path) + ": not a regular file");
    });
  }
}

}  // namespace
}  // namespace halvenor::platform
