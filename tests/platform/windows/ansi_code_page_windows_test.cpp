// UTF-8 text in the system's ANSI code page, as the script host reads a script: each character in
// its own form there, or a failure, never a look-alike that would name another file.

#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/files.h"
#include "platform/windows/wide_text.h"

namespace halvenor::platform {
namespace {

using namespace std::string_literals;

constexpr unsigned kWesternEurope = 1252;
constexpr unsigned kSimplifiedChinese = 936;

struct AnsiCase {
  const char* name;
  std::string utf8;
  // The bytes in each code page the case knows; nothing where the text has no form there.
  std::map<unsigned, std::optional<std::string>> bytes;
};

const AnsiCase kAnsiCases[] = {
    {"ASCII path",
     R"(C:\Users\kid\AppData\Local\Temp\halvenor-update.vbs)",
     {{kWesternEurope, R"(C:\Users\kid\AppData\Local\Temp\halvenor-update.vbs)"},
      {kSimplifiedChinese, R"(C:\Users\kid\AppData\Local\Temp\halvenor-update.vbs)"}}},
    {"empty", "", {{kWesternEurope, ""}, {kSimplifiedChinese, ""}}},
    {"accented letters",
     "C:\\Users\\Zo\xC3\xAB\\caf\xC3\xA9",
     {{kWesternEurope, "C:\\Users\\Zo\xEB\\caf\xE9"}}},
    {"euro sign", "\xE2\x82\xAC 5", {{kWesternEurope, "\x80 5"}}},
    {"Chinese",
     "C:\\\xE4\xB8\xAD\xE6\x96\x87",
     {{kWesternEurope, std::nullopt}, {kSimplifiedChinese, "C:\\\xD6\xD0\xCE\xC4"}}},
    // Best fit would write "a" and "8" in code page 1252.
    {"a with macron",
     "\xC4\x81",
     {{kWesternEurope, std::nullopt}, {kSimplifiedChinese, "\xA8\xA1"}}},
    {"infinity", "\xE2\x88\x9E", {{kWesternEurope, std::nullopt}}},
    {"emoji",
     "\xF0\x9F\x98\x80",
     {{kWesternEurope, std::nullopt}, {kSimplifiedChinese, std::nullopt}}},
    {"one character without a form at the end of a long text",
     std::string(5000, 'a') + "\xE4\xB8\xAD",
     {{kWesternEurope, std::nullopt}}},
};

class AnsiCodePageWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (code_page != kWesternEurope && code_page != kSimplifiedChinese) {
      GTEST_SKIP() << "the cases know code pages 1252 and 936; this system's is " << code_page;
    }
  }
  const unsigned code_page = GetACP();
};

TEST_F(AnsiCodePageWindowsTest, EachCharacterHasItsOwnFormOrTheTextIsAFailure) {
  for (const AnsiCase& c : kAnsiCases) {
    const auto expected = c.bytes.find(code_page);
    if (expected == c.bytes.end()) {
      continue;
    }
    SCOPED_TRACE(c.name);
    const Result<std::string> converted = utf8_to_ansi_code_page(c.utf8);
    if (expected->second) {
      ASSERT_TRUE(converted.ok()) << converted.error();
      EXPECT_EQ(converted.value(), *expected->second);
    } else {
      ASSERT_FALSE(converted.ok());
      EXPECT_EQ(converted.error(), "the ANSI code page " + std::to_string(code_page) +
                                       " has no form for a character of \"" + c.utf8 + "\"");
    }
  }
}

TEST_F(AnsiCodePageWindowsTest, SmallPiecesGiveTheSameResult) {
  // Pieces cut inside a surrogate pair would turn it into two characters without a form.
  for (const AnsiCase& c : kAnsiCases) {
    const auto expected = c.bytes.find(code_page);
    if (expected == c.bytes.end()) {
      continue;
    }
    SCOPED_TRACE(c.name);
    for (std::size_t piece = 4; piece <= 7; ++piece) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(detail::utf8_to_ansi(c.utf8, piece), expected->second);
    }
  }
}

TEST_F(AnsiCodePageWindowsTest, TextThatIsNotUtf8IsAFailure) {
  for (const std::string& text : {"caf\xE9"s, "\xE6\x9B"s, "\xED\xA0\x80"s}) {
    const Result<std::string> converted = utf8_to_ansi_code_page(text);
    ASSERT_FALSE(converted.ok());
    EXPECT_EQ(converted.error(), "not UTF-8 text");
  }
}

}  // namespace
}  // namespace halvenor::platform
