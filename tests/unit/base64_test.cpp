/*
 * Checks Base64 in both directions: exact encodings with their padding, a table of decodings, and
 * a round trip over all byte values. Decoding skips characters outside the alphabet but insists on
 * complete groups, and it reports failure as an empty optional.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace halvenor {
namespace {

// One leftover byte gives two characters and "==", two give three and "=". The length 4 in the
// last check keeps the zero byte, at which a plain C string would end.
TEST(Base64Test, EncodesWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00\x01", 4)), "//4AAQ==");
}

struct DecodeCase {
  const char* name;
  const char* text;
  // An empty string is a successful result, as for empty input; std::nullopt is the failure.
  std::optional<std::string> bytes;
};

class Base64DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64DecodeTest, IsLenientAboutForeignCharactersButNotAboutPadding) {
  EXPECT_EQ(base64_decode(GetParam().text), GetParam().bytes) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Base64DecodeTest,
    ::testing::Values(DecodeCase{"TwoPaddingCharacters", "Zm9vYg==", "foob"},
                      DecodeCase{"NoPaddingNeeded", "Zm9v", "foo"}, DecodeCase{"Empty", "", ""},
                      DecodeCase{"BlankAndLineEndSkipped", "Zm 9v\nYg==", "foob"},
                      DecodeCase{"ForeignCharacterSkipped", "Zm9v!Yg==", "foob"},
                      // Decoding stops at the padding that completes a group.
                      DecodeCase{"StopsAtCompletingPadding", "Zg==Zm9v", "f"},
                      // Missing padding, or one character too many, is an error.
                      DecodeCase{"PaddingMissing", "Zm9vYg", std::nullopt},
                      DecodeCase{"OneCharacterTooMany", "Zm9vY", std::nullopt},
                      DecodeCase{"PaddingIncomplete", "Zm9vYg=", std::nullopt}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(Base64Test, RoundTripsEveryByte) {
  std::string bytes;
  // The counter is an int because an 8-bit one could never reach 256. As 256 is 85 * 3 + 1, the
  // encoded text also ends in padding.
  for (int i = 0; i < 256; ++i) {
    bytes.push_back(static_cast<char>(i));
  }
  EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
}

}  // namespace
}  // namespace halvenor
