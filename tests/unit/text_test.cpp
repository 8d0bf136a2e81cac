#include "core/text.h"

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
  EXPECT_EQ(quoted_literal("it's"), "\"it's\"");
  EXPECT_EQ(quoted_literal("it's \"x\""), "'it\\'s \"x\"'");
  EXPECT_EQ(quoted_literal(std::string("bell\x07")), "'bell\\x07'");
  EXPECT_EQ(quoted_literal(""), "''");
}

TEST(TextTest, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("小明 😀 \xEF\xBF\xBD"));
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
