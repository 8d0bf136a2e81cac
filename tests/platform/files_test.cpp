// Text files as the platform layer writes and reads them, on this build's system: the system's
// line ends, replacement through a fresh file that is renamed over the old one, failures named
// with the path and the system's reason, paths outside ASCII, the temporary files that killed
// writers leave. What only one system has is in linux/ and windows/.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/this_system.h"
#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::kWindows;
using halvenor::testing::noise_bytes;
using halvenor::testing::own_process_id;
using halvenor::testing::read_file;
using halvenor::testing::reasons_for;
using halvenor::testing::Refusal;
using halvenor::testing::TempDir;
using halvenor::testing::test_child_program;
using halvenor::testing::utf8_path;
using halvenor::testing::write_file;
using namespace std::string_literals;

std::set<std::filesystem::path> entries_of(const std::filesystem::path& directory) {
  std::set<std::filesystem::path> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename());
  }
  return names;
}

using Names = std::set<std::filesystem::path>;

// `text` with the system's line end after it, as a one-line text file holds it.
std::string line_of(std::string_view text) {
  std::string line(text);
  line += line_end();
  return line;
}

// `error` is "{what} {path}: " and then one of the system's reasons for `refusal`.
void expect_failure_text(const std::string& error, const std::string& what,
                         const std::filesystem::path& path, Refusal refusal) {
  std::vector<std::string> acceptable;
  for (const std::string& reason : reasons_for(refusal)) {
    acceptable.push_back(what + " " + utf8_path(path) + ": " + reason);
  }
  EXPECT_NE(std::find(acceptable.begin(), acceptable.end(), error), acceptable.end()) << error;
}

class FilesTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(FilesTest, LineEndIsTheSystems) {
  EXPECT_EQ(line_end(), kWindows ? "\r\n" : "\n");
}

TEST_F(FilesTest, TextIsWrittenWithTheSystemsLineEndsAndOtherwiseByteForByte) {
  std::string large;
  for (int i = 0; large.size() < 300000; ++i) {
    large += "line " + std::to_string(i) + "\n";
  }
  std::string large_crlf;
  for (char c : large) {
    large_crlf += c == '\n' ? "\r\n" : std::string(1, c);
  }
  struct Case {
    const char* what;
    std::string text;
    std::string crlf;  // on disk where a line ends in CR LF
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"no line end", "no line end", "no line end"},
      {"JSON", "{\n  \"a\": 1\n}\n", "{\r\n  \"a\": 1\r\n}\r\n"},
      {"two lines", "one\ntwo\n", "one\r\ntwo\r\n"},
      {"empty lines", "\n\n", "\r\n\r\n"},
      // Every LF, as the text says; a CR before it stays as it was.
      {"a CR LF in the text", "x\r\ny", "x\r\r\ny"},
      {"outside ASCII", "\xE5\xAF\x86\xE7\xA0\x81\n\xE2\x9C\x93",
       "\xE5\xAF\x86\xE7\xA0\x81\r\n\xE2\x9C\x93"},
      {"NUL", "nul\0inside\n"s, "nul\0inside\r\n"s},
      {"NUL, a byte that is not UTF-8, CR LF", "nul\0byte\xff\r\n"s, "nul\0byte\xff\r\r\n"s},
      {"300 kB of lines", large, large_crlf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir fresh;
    const auto path = fresh / "config.json";
    Result<void> written = replace_text_file(path, c.text);
    ASSERT_TRUE(written.ok()) << written.error();
    const std::string& on_disk = line_end() == "\r\n" ? c.crlf : c.text;
    EXPECT_TRUE(read_file(path) == on_disk);
    auto read = read_file_bytes(path);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_TRUE(read.value() == on_disk);
    EXPECT_EQ(entries_of(fresh.path()), Names{"config.json"});
  }
}

TEST_F(FilesTest, ReplacingLeavesOnlyTheNewContentAndNoTemporaryFile) {
  const auto path = dir / "policy_cache.json";
  write_file(path, std::string(100000, 'o'));
  ASSERT_TRUE(replace_text_file(path, "short\n").ok());
  EXPECT_EQ(read_file(path), line_of("short"));
  EXPECT_EQ(entries_of(dir.path()), Names{"policy_cache.json"});
}

TEST_F(FilesTest, PathsOutsideAsciiWork) {
  const std::filesystem::path folder =
      dir.path() / std::filesystem::path(u8"\u914D\u7F6E Zo\u00EB");
  std::filesystem::create_directories(folder);
  const auto path = folder / std::filesystem::path(u8"\u5BC6\u7801.json");
  ASSERT_TRUE(replace_text_file(path, "a\n").ok());
  auto read = read_file_bytes(path);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), line_of("a"));

  const auto log = folder / std::filesystem::path(u8"\u65E5\u5FD7.log");
  for (const char* line : {"one\n", "two\n"}) {
    std::FILE* file = open_for_append(log);
    ASSERT_NE(file, nullptr);
    std::fputs(line, file);
    std::fclose(file);
  }
  EXPECT_EQ(read_file(log), "one\ntwo\n") << "appending is binary; the writer chooses line ends";
}

TEST_F(FilesTest, AFailedReplacementSaysWhyAndLeavesTheOldFilesAndNoLitter) {
  write_file(dir / "plain", "a file, not a folder");
  write_file(dir / "folder" / "inside.txt", "keep me");
  const Names before = entries_of(dir.path());
  struct Case {
    std::filesystem::path target;
    Refusal refusal;
  };
  const Case cases[] = {
      {dir / "plain" / "config.json", Refusal::file_in_the_way},
      {dir / "missing" / "config.json", Refusal::missing_folder},
      {dir / "folder", Refusal::replace_a_folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8_path(c.target));
    Result<void> written = replace_text_file(c.target, "text\n");
    ASSERT_FALSE(written.ok());
    expect_failure_text(written.error(), "cannot write", c.target, c.refusal);
    EXPECT_EQ(entries_of(dir.path()), before);
  }
  EXPECT_EQ(read_file(dir / "plain"), "a file, not a folder");
  EXPECT_EQ(read_file(dir / "folder" / "inside.txt"), "keep me");
  EXPECT_EQ(entries_of(dir / "folder"), Names{"inside.txt"});
}

TEST_F(FilesTest, ReadingGetsTheWholeFileByteForByte) {
  const std::string bytes = "\0\x01\xfe\xff\r\n\x1a"s + std::string(200000, 'z');
  write_file(dir / "data.bin", bytes);
  auto read = read_file_bytes(dir / "data.bin");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_TRUE(read.value() == bytes);

  write_file(dir / "empty", "");
  auto empty = read_file_bytes(dir / "empty");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty.value(), "");
}

TEST_F(FilesTest, AFailedReadSaysWhy) {
  write_file(dir / "plain", "x");
  struct Case {
    std::filesystem::path path;
    Refusal refusal;
  };
  const Case cases[] = {
      {dir / "missing.json", Refusal::missing_file},
      {dir.path(), Refusal::read_a_folder},
      {dir / "plain" / "below", Refusal::file_in_the_way},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8_path(c.path));
    auto read = read_file_bytes(c.path);
    ASSERT_FALSE(read.ok());
    expect_failure_text(read.error(), "cannot read", c.path, c.refusal);
  }
}

// The reader of the agent's own files, which live in a folder the child can write: the content of
// a regular file up to the bound, a refusal naming the path and the reason for anything else.
TEST_F(FilesTest, ARegularFileIsReadWholeUpToTheBoundAndAnythingElseIsRefused) {
  constexpr std::size_t kBound = kMaxOwnFileBytes;
  const std::string at_bound = noise_bytes(kBound);
  const std::string not_regular = "not a regular file";
  const std::string too_large = "larger than 1 MiB";
  struct Case {
    std::string what;
    std::function<std::filesystem::path(const std::filesystem::path&)> make;  // in a folder
    std::string content;  // read when `refused` is empty
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"regular",
       [](const auto& folder) {
         write_file(folder / "config.json", "{\"a\": 1}\r\n\0\xff"s);
         return folder / "config.json";
       },
       "{\"a\": 1}\r\n\0\xff"s, ""},
      {"empty",
       [](const auto& folder) {
         write_file(folder / "config.json", "");
         return folder / "config.json";
       },
       "", ""},
      {"exactly the bound",
       [&](const auto& folder) {
         write_file(folder / "config.json", at_bound);
         return folder / "config.json";
       },
       at_bound, ""},
      {"one byte over the bound",
       [&](const auto& folder) {
         write_file(folder / "config.json", at_bound + "x");
         return folder / "config.json";
       },
       "", too_large},
      // 2 GiB and a byte without writing them: past what a signed 32-bit size holds. The file
      // system leaves a hole where nothing was written.
      {"huge and sparse",
       [](const auto& folder) {
         write_file(folder / "config.json", "");
         std::filesystem::resize_file(folder / "config.json", (std::uintmax_t{2} << 30) + 1);
         return folder / "config.json";
       },
       "", too_large},
      {"folder",
       [](const auto& folder) {
         std::filesystem::create_directories(folder / "config.json" / "inner");
         return folder / "config.json";
       },
       "", not_regular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir fresh;
    const std::filesystem::path path = c.make(fresh.path());
    EXPECT_TRUE(file_may_exist(path));
    auto read = read_regular_file(path, kBound);
    if (c.refused.empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_TRUE(read.value() == c.content) << read.value().size() << " bytes";
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), "cannot read " + utf8_path(path) + ": " + c.refused);
    }
  }
}

TEST_F(FilesTest, TheBoundIsTheCallersAndNamedInTheRefusal) {
  write_file(dir / "state.json", std::string(100, 's'));
  const struct {
    std::size_t bound;
    std::string refused;  // empty: read
  } cases[] = {
      {100, ""},
      {99, "larger than 99 bytes"},
      {1, "larger than 1 byte"},
      {0, "larger than 0 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    auto read = read_regular_file(dir / "state.json", c.bound);
    if (c.refused.empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read.value(), std::string(100, 's'));
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), "cannot read " + utf8_path(dir / "state.json") + ": " + c.refused);
    }
  }
  EXPECT_EQ(byte_bound_text(kMaxOwnFileBytes), "1 MiB");
  EXPECT_EQ(byte_bound_text(64 * 1024), "64 KiB");
  EXPECT_EQ(byte_bound_text(1536), "1536 bytes");
}

TEST_F(FilesTest, ARefusedReadOfAMissingFileSaysWhyAsTheOtherReader) {
  write_file(dir / "plain", "x");
  struct Case {
    std::filesystem::path path;
    Refusal refusal;
  };
  const Case cases[] = {
      {dir / "missing.json", Refusal::missing_file},
      {dir / "plain" / "below", Refusal::file_in_the_way},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8_path(c.path));
    auto read = read_regular_file(c.path, kMaxOwnFileBytes);
    ASSERT_FALSE(read.ok());
    expect_failure_text(read.error(), "cannot read", c.path, c.refusal);
  }
}

TEST_F(FilesTest, AppendingNeedsTheFolderAndOthersMayReadMeanwhile) {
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

// The id a child wrote into `id_file`: how these tests learn the ids of processes they started.
std::string id_in(const std::filesystem::path& id_file) {
  std::string id = read_file(id_file);
  id.erase(std::remove_if(id.begin(), id.end(), [](char c) { return c < '0' || c > '9'; }),
           id.end());
  return id;
}

TEST_F(FilesTest, ReplacingRemovesTheTemporaryFilesThatKilledWritersLeft) {
  // A writer killed between creating its temporary file and renaming it leaves the file under a
  // name no later process picks again: the next write of the same file removes it, once its
  // writer has certainly ended, and leaves everything else alone.
  auto runner = halvenor::testing::system_process_runner();
  const auto ended_file = dir / "ended.id";
  auto ended_run =
      runner->run(utf8_path(test_child_program()), {"sleep", "0", utf8_path(ended_file)}, 60);
  ASSERT_TRUE(ended_run.ok()) << ended_run.error();
  const auto running_file = dir / "running.id";
  auto spawned = runner->run(utf8_path(test_child_program()),
                             {"spawn", "600000", utf8_path(running_file)}, 60);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  halvenor::testing::ProcessById running_writer(running_file);
  const std::string ended = id_in(ended_file);
  const std::string running = id_in(running_file);
  const std::string own = own_process_id();
  std::filesystem::remove(ended_file);
  std::filesystem::remove(running_file);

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
  Names kept{"state.json"};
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
  EXPECT_EQ(read_file(dir / "state.json"), line_of("new"));
  EXPECT_EQ(entries_of(dir.path()), kept);
  EXPECT_TRUE(running_writer.running());
}

}  // namespace
}  // namespace halvenor::platform
