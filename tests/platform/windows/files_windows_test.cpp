// Text files on Windows: CR LF line ends, replacement by rename, paths outside ASCII; and the
// agent's config.json as it lands on disk.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "config/agent_config.h"
#include "platform/files.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::read_file;
using halvenor::testing::TempDir;
using halvenor::testing::write_file;
using namespace std::string_literals;

std::set<std::wstring> entries_of(const std::filesystem::path& directory) {
  std::set<std::wstring> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().native());
  }
  return names;
}

// Every "\n" has its "\r" in front, and nothing else in the text uses a bare "\n".
void expect_only_crlf_line_ends(const std::string& bytes) {
  std::size_t line_ends = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      ++line_ends;
      EXPECT_TRUE(i > 0 && bytes[i - 1] == '\r') << "a lone LF at byte " << i;
    }
  }
  EXPECT_GT(line_ends, 0u) << "no line ends at all";
}

std::string utf8_path(const std::filesystem::path& path) {
  return to_utf8(path.native());
}

class FilesTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(FilesTest, LineEndIsCrLf) {
  EXPECT_EQ(line_end(), "\r\n");
}

TEST_F(FilesTest, EveryLineFeedIsWrittenAsCrLf) {
  struct Case {
    std::string text;
    std::string on_disk;
  };
  const Case cases[] = {
      {"", ""},
      {"no line end", "no line end"},
      {"{\n  \"a\": 1\n}\n", "{\r\n  \"a\": 1\r\n}\r\n"},
      {"\n\n", "\r\n\r\n"},
      // Every LF, as the text says; a CR before it stays as it was.
      {"x\r\ny", "x\r\r\ny"},
      {"\xE5\xAF\x86\xE7\xA0\x81\n\xE2\x9C\x93", "\xE5\xAF\x86\xE7\xA0\x81\r\n\xE2\x9C\x93"},
      {"nul\0inside\n"s, "nul\0inside\r\n"s},
  };
  const auto path = dir / "config.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(replace_text_file(path, c.text).ok());
    EXPECT_EQ(read_file(path), c.on_disk);
    auto read = read_file_bytes(path);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), c.on_disk);
  }
}

TEST_F(FilesTest, ReplacingLeavesOnlyTheNewContentAndNoTemporaryFile) {
  const auto path = dir / "policy_cache.json";
  write_file(path, std::string(100000, 'o'));
  ASSERT_TRUE(replace_text_file(path, "short\n").ok());
  EXPECT_EQ(read_file(path), "short\r\n");
  EXPECT_EQ(entries_of(dir.path()), std::set<std::wstring>{L"policy_cache.json"});
}

TEST_F(FilesTest, PathsOutsideAsciiWork) {
  const std::filesystem::path folder = dir.path() / std::filesystem::path(L"\u914D\u7F6E Zo\u00EB");
  std::filesystem::create_directories(folder);
  const auto path = folder / std::filesystem::path(L"\u5BC6\u7801.json");
  ASSERT_TRUE(replace_text_file(path, "a\n").ok());
  auto read = read_file_bytes(path);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), "a\r\n");

  const auto log = folder / std::filesystem::path(L"\u65E5\u5FD7.log");
  for (const char* line : {"one\n", "two\n"}) {
    std::FILE* file = open_for_append(log);
    ASSERT_NE(file, nullptr);
    std::fputs(line, file);
    std::fclose(file);
  }
  EXPECT_EQ(read_file(log), "one\ntwo\n") << "appending is binary; the writer chooses line ends";
}

TEST_F(FilesTest, AFailedReplacementLeavesTheOldFileAndNoLitter) {
  // Another program (an editor, a virus scanner) has the file open and shares it with no one.
  const auto locked = dir / "locked.json";
  write_file(locked, "old");
  HANDLE holder = CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  std::filesystem::create_directories(dir / "a-folder");

  struct Case {
    std::filesystem::path target;
    const char* what;
  };
  const Case cases[] = {
      {locked, "a file held open without sharing"},
      {dir / "a-folder", "a folder"},
      {dir / "missing-folder" / "config.json", "a file in a missing folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = replace_text_file(c.target, "new\n");
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("cannot write " + utf8_path(c.target) + ": ", 0), 0u)
        << result.error();
    EXPECT_NE(result.error().find("(error "), std::string::npos) << result.error();
  }
  CloseHandle(holder);
  EXPECT_EQ(read_file(locked), "old");
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::wstring>{L"a-folder", L"locked.json"}));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "a-folder"));
}

TEST_F(FilesTest, ReadingFailsWithTheReasonAndWorksWhileAnotherWriterHasTheFileOpen) {
  const auto missing = dir / "missing.json";
  auto failed = read_file_bytes(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "cannot read " + utf8_path(missing) + ": " + win32_error_text(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(open_for_append(dir / "no-folder" / "agent.log"), nullptr);

  // The log stays open for appending while other code reads it.
  const auto log = dir / "agent.log";
  std::FILE* writer = open_for_append(log);
  ASSERT_NE(writer, nullptr);
  std::fputs("line\r\n", writer);
  std::fflush(writer);
  auto read = read_file_bytes(log);
  std::fclose(writer);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), "line\r\n");
}

// --- config.json as the agent writes it -------------------------------------------------------

TEST_F(FilesTest, AgentConfigWritesCrLfAndProtectsThePasswordWithDpapi) {
  halvenor::testing::FakePlatform fakes;
  halvenor::testing::LogCapture log;
  WindowsSecretProtector dpapi;
  Platform services{fakes.clock, fakes.processes,   fakes.workstation, fakes.single_instance,
                    dpapi,       fakes.hardware_id, *fakes.http,       fakes.notifier};
  const std::string password = "Passw\xC3\xB6rt \xE2\x9C\x93 \xE5\xAF\x86\xE7\xA0\x81";
  {
    AgentConfig config(services, dir.path());
    config.backend_url.set("http://127.0.0.1:8000");
    config.device_id.set("dev-42");
    config.target_username.set("\xE5\xB0\x8F\xE6\x98\x8E");
    config.nas_password.set(password);
    config.save_local();
    config._save_cache();
  }
  for (const char* name : {"config.json", "policy_cache.json"}) {
    SCOPED_TRACE(name);
    expect_only_crlf_line_ends(read_file(dir / name));
  }
  const std::string stored = read_file(dir / "config.json");
  EXPECT_NE(stored.find("\"nas_password\": \"dpapi:"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("Passw"), std::string::npos) << "the password is stored in clear";

  AgentConfig reloaded(services, dir.path());
  EXPECT_EQ(reloaded.nas_password.get(), password);
  EXPECT_EQ(reloaded.target_username.get(), "\xE5\xB0\x8F\xE6\x98\x8E");
  EXPECT_EQ(reloaded.device_id.get(), "dev-42");
}

}  // namespace
}  // namespace halvenor::platform
