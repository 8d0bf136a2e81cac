// UTF-8 and UTF-16 at the Win32 boundary, ANSI output of console programs, error texts.

#include "platform/windows/wide_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace halvenor::platform {
namespace {

using namespace std::string_literals;

struct TextCase {
  const char* name;
  std::string utf8;
  std::wstring wide;
};

void PrintTo(const TextCase& c, std::ostream* out) {
  *out << c.name;
}

class TextConversion : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextConversion, GoesBothWaysUnchanged) {
  const TextCase& c = GetParam();
  EXPECT_EQ(to_wide(c.utf8), c.wide);
  EXPECT_EQ(to_utf8(c.wide), c.utf8);
}

TEST_P(TextConversion, SmallPiecesGiveTheSameResult) {
  // Pieces cut in the middle of a character would turn it into replacement characters.
  const TextCase& c = GetParam();
  for (std::size_t piece = 4; piece <= 9; ++piece) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(detail::to_wide(c.utf8, piece), c.wide);
  }
  for (std::size_t piece = 2; piece <= 5; ++piece) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(detail::to_utf8(c.wide, piece), c.utf8);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextConversion,
    ::testing::Values(
        TextCase{"Empty", "", L""}, TextCase{"Ascii", "C:\\Users\\kid", L"C:\\Users\\kid"},
        TextCase{"Latin", "Zo\xC3\xAB Passw\xC3\xB6rt", L"Zo\u00EB Passw\u00F6rt"},
        TextCase{"Chinese", "\xE5\xAF\x86\xE7\xA0\x81 \xE2\x9C\x93", L"\u5BC6\u7801 \u2713"},
        // Outside the basic plane: a surrogate pair in UTF-16, four bytes in UTF-8.
        TextCase{"Emoji",
                 "a\xF0\x9F\x8E\xAE\xF0\x9F\x8E\xAE"
                 "b",
                 L"a\U0001F3AE\U0001F3AEb"},
        TextCase{"EmbeddedNul", "a\0b"s, L"a\0b"s},
        TextCase{"Mixed", "x\xC3\xAB\xE5\xAF\x86\xF0\x9F\x8E\xAEy\xE2\x9C\x93\xC3\xAB",
                 L"x\u00EB\u5BC6\U0001F3AEy\u2713\u00EB"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(WideText, InvalidInputBecomesReplacementCharacters) {
  // Text from files and the network is passed on with the damage marked, never dropped.
  EXPECT_EQ(to_wide("a\xFF"
                    "b"),
            L"a\uFFFDb");
  EXPECT_EQ(to_wide("cut \xE5\xAF"), L"cut \uFFFD");
  // An unpaired surrogate can occur in Windows names; it must not swallow its neighbours.
  EXPECT_EQ(to_utf8(L"a\xD800z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(to_utf8(L"end\xDC00"), "end\xEF\xBF\xBD");
}

TEST(WideText, AnsiBytesOfTheSystemCodePageBecomeUtf8) {
  // Whatever the system's code page is, the characters it can hold must come back as they were.
  std::wstring representable;
  for (wchar_t c : std::wstring(L"Az09 \u00E9\u00FC\u00DF\u5BC6\u7801\u0416\u00A3\r\n")) {
    BOOL lossy = FALSE;
    char bytes[8] = {};
    const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, &c, 1, bytes, sizeof bytes,
                                         nullptr, &lossy);
    if (size > 0 && !lossy) {
      representable += c;
    }
  }
  ASSERT_GE(representable.size(), 6u) << "every code page holds ASCII";
  std::string ansi(static_cast<std::size_t>(WideCharToMultiByte(
                       CP_ACP, 0, representable.data(), static_cast<int>(representable.size()),
                       nullptr, 0, nullptr, nullptr)),
                   '\0');
  WideCharToMultiByte(CP_ACP, 0, representable.data(), static_cast<int>(representable.size()),
                      ansi.data(), static_cast<int>(ansi.size()), nullptr, nullptr);

  SCOPED_TRACE("code page " + std::to_string(GetACP()));
  EXPECT_EQ(ansi_to_utf8(ansi), to_utf8(representable));
  for (std::size_t piece = 4; piece <= 7; ++piece) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(detail::ansi_to_utf8(ansi, piece), to_utf8(representable));
  }
  EXPECT_EQ(ansi_to_utf8(""), "");
}

TEST(WideText, TruncationNeverSplitsASurrogatePair) {
  struct Case {
    std::wstring text;
    std::size_t limit;
    std::wstring expected;
  };
  const Case cases[] = {
      {L"abc", 5, L"abc"},
      {L"abc", 3, L"abc"},
      {L"abc", 2, L"ab"},
      {L"abc", 0, L""},
      {L"a\U0001F3AE", 3, L"a\U0001F3AE"},
      {L"a\U0001F3AE", 2, L"a"},  // the pair would need 3 units
      {L"\U0001F3AEb", 1, L""},
      {L"\u5BC6\u7801", 1, L"\u5BC6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_utf8(c.text) + " / " + std::to_string(c.limit));
    EXPECT_EQ(truncated_units(c.text, c.limit), c.expected);
  }
}

TEST(WideText, ErrorTextsNameTheCodeOnOneLine) {
  struct Case {
    unsigned long code;
    std::string ending;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, " (error 2)"},
      {ERROR_ACCESS_DENIED, " (error 5)"},
      {ERROR_ALREADY_EXISTS, " (error 183)"},
  };
  for (const Case& c : cases) {
    const std::string text = win32_error_text(c.code);
    SCOPED_TRACE(text);
    ASSERT_GT(text.size(), c.ending.size()) << "the system's own words come first";
    EXPECT_EQ(text.substr(text.size() - c.ending.size()), c.ending);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  }
  // A code the system has no text for.
  EXPECT_EQ(win32_error_text(0x2FFFFFF0ul), "error " + std::to_string(0x2FFFFFF0ul));
}

}  // namespace
}  // namespace halvenor::platform
