/*
 * Pins down how the text helpers trim, lower, quote, shorten, convert and check strings, by
 * comparing exact results. The calls pass nothing to one another, so a test can be changed without
 * touching the rest. Tables run each row through one call and print the row's text when it fails.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace halvenor {
namespace {

TEST(TextTest, TrimAndLower) {
  EXPECT_EQ(trim("  \t a b \r\n"), "a b");
  EXPECT_EQ(trim(" \n "), "");
  EXPECT_EQ(to_lower_ascii("4C4C-ABCD-Zz"), "4c4c-abcd-zz");
}

TEST(TextTest, QuotedLiteralShowsLineBreaksAsEscapes) {
  EXPECT_EQ(quoted_literal("时间快到了，请保存你的工作！"), "'时间快到了，请保存你的工作！'");
  EXPECT_EQ(quoted_literal("line one\nline two"), "'line one\\nline two'");
  EXPECT_EQ(quoted_literal("back\\slash\ttab"), "'back\\\\slash\\ttab'");
  // A text with a single quote and no double one is wrapped in double quotes. With both kinds
  // present the single quotes return, and the inner one is escaped.
  EXPECT_EQ(quoted_literal("it's"), "\"it's\"");
  EXPECT_EQ(quoted_literal("it's \"x\""), "'it\\'s \"x\"'");
  EXPECT_EQ(quoted_literal(std::string("bell\x07")), "'bell\\x07'");
  EXPECT_EQ(quoted_literal(""), "''");
}

TEST(TextTest, LongTextIsCutInLogLinesNeverInsideACharacter) {
  const std::string long_name(5000, 'x');
  EXPECT_EQ(log_excerpt(long_name, 8), "xxxxxxxx... (5000 bytes)");
  // The limit counts neither the quotes nor the note: 8 bytes are kept, the quote closes, and the
  // size of the whole text follows.
  EXPECT_EQ(quoted_literal(long_name, 8), "'xxxxxxxx'... (5000 bytes)");
  // "小" is three bytes: four bytes leave room for one character, not one and a third.
  EXPECT_EQ(log_excerpt("小明小明", 4), "小... (12 bytes)");
  EXPECT_EQ(log_excerpt(long_name).size(),
            LOG_EXCERPT_LIMIT + std::string("... (5000 bytes)").size());
  // A text exactly as long as the limit stays whole and gets no note.
  EXPECT_EQ(log_excerpt("12345678", 8), "12345678");
}

TEST(TextTest, LogExcerptKeepsPrintableTextAndEscapesWhatCouldForgeALine) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The literal with \xFF is split in two because the "b" that follows is a hex digit and would be
  // read into the escape.
  const Case cases[] = {
      {"kid", "kid"},
      {"小明 Élodie", "小明 Élodie"},
      {"kid\n2025-03-01 10:00:00,000 [INFO] Lock: Lock released",
       "kid\\n2025-03-01 10:00:00,000 [INFO] Lock: Lock released"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("esc\x1b[2J"), "esc\\x1b[2J"},
      {std::string("bad\xFF"
                   "byte"),
       "bad\\xffbyte"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log_excerpt(c.text), c.shown) << c.shown;
  }
}

TEST(TextTest, LineEndsBecomeLf) {
  const struct {
    std::string_view text;
    std::string lf;
  } cases[] = {
      {"", ""},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\rb", "a\nb"},            // a lone CR
      {"a\r\r\nb", "a\n\nb"},      // CR, then CR LF
      {"a\n\rb", "a\n\nb"},        // LF CR is two line ends
      {"a\r", "a\n"},              // CR at the very end
      {"uuid\r\r\n", "uuid\n\n"},  // wmic's own line end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lf(c.text), c.lf) << quoted_literal(c.text);
  }
}

TEST(TextTest, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("小明 😀 \xEF\xBF\xBD"));
  // C3 opens a two-byte character, but 28 is no continuation byte.
  EXPECT_FALSE(is_valid_utf8("\xC3\x28"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // an encoded surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xE5\xB0"));      // cut short
}

TEST(TextTest, PathsRoundTripAsUtf8) {
  const std::string text = "/home/小明/.halvenor";
  EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
}

}  // namespace
}  // namespace halvenor
