// Linux has no ANSI code page apart from UTF-8: text passes as it is, once it is known to be
// UTF-8.

#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"

namespace halvenor::platform {
namespace {

using namespace std::string_literals;

TEST(AnsiCodePageLinuxTest, Utf8PassesUnchanged) {
  const std::string texts[] = {
      "",
      "/home/kid/.cache/halvenor/update.sh",
      "/tmp/\xE6\x9B\xB4\xE6\x96\xB0/caf\xC3\xA9 \xE2\x88\x9E \xF0\x9F\x98\x80",
      "nul\0inside"s,
  };
  for (const std::string& text : texts) {
    const Result<std::string> converted = utf8_to_ansi_code_page(text);
    ASSERT_TRUE(converted.ok()) << text;
    EXPECT_EQ(converted.value(), text);
  }
}

TEST(AnsiCodePageLinuxTest, TextThatIsNotUtf8IsAFailure) {
  const std::string texts[] = {
      "caf\xE9",           // Latin-1
      "\xE6\x9B",          // cut short
      "\xC0\xAF",          // an overlong "/"
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // past U+10FFFF
  };
  for (const std::string& text : texts) {
    const Result<std::string> converted = utf8_to_ansi_code_page(text);
    ASSERT_FALSE(converted.ok()) << text;
    EXPECT_EQ(converted.error(), "not UTF-8 text");
  }
}

}  // namespace
}  // namespace halvenor::platform
