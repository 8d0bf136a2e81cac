#include "core/json_text.h"

#include <gtest/gtest.h>

#include "core/number.h"

namespace halvenor {
namespace {

struct RealCase {
  const char* name;
  double value;
  const char* text;
};

class FormatRealTest : public ::testing::TestWithParam<RealCase> {};

TEST_P(FormatRealTest, WritesShortestDigitsWithPointOrExponent) {
  EXPECT_EQ(format_real(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatRealTest,
    ::testing::Values(RealCase{"WholeKeepsPointZero", 600.0, "600.0"},
                      RealCase{"OneTenth", 0.1, "0.1"}, RealCase{"PlainFraction", 120.5, "120.5"},
                      RealCase{"BelowTenThousandthTakesExponent", 1e-05, "1e-05"},
                      RealCase{"TenThousandthStaysPlain", 0.0001, "0.0001"},
                      RealCase{"SeventeenDigitsTakeExponent", 1e16, "1e+16"},
                      RealCase{"LargeWithFractionInExponentForm", 1.5e16, "1.5e+16"},
                      RealCase{"SixteenDigitsStayPlain", 1e15, "1000000000000000.0"},
                      RealCase{"NegativeZero", -0.0, "-0.0"}, RealCase{"Zero", 0.0, "0.0"},
                      RealCase{"Negative", -2.5, "-2.5"},
                      RealCase{"ManyDigits", 123456789.125, "123456789.125"},
                      RealCase{"ExponentPaddedToTwoDigits", 1.5e-7, "1.5e-07"},
                      RealCase{"NegativeSmall", -2.5e-5, "-2.5e-05"},
                      RealCase{"ExponentWithThreeDigits", 1e100, "1e+100"},
                      RealCase{"ShortestRoundTrip", 0.30000000000000004, "0.30000000000000004"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(NumberTest, KeepsWhetherTheJsonValueWasWhole) {
  EXPECT_EQ(Number::from_json(Json::parse("120"))->text(), "120");
  EXPECT_EQ(Number::from_json(Json::parse("120.0"))->text(), "120.0");
  EXPECT_EQ(Number::from_json(Json::parse("-7"))->text(), "-7");
  EXPECT_EQ(to_json_text(Number::from_json(Json::parse("120.5"))->to_json(), JsonStyle::file()),
            "120.5");
  EXPECT_FALSE(Number::from_json(Json::parse("true")).has_value());
  EXPECT_FALSE(Number::from_json(Json::parse("\"5\"")).has_value());
  EXPECT_FALSE(Number::from_json(Json()).has_value());
  // Beyond the signed 64-bit range a whole number keeps its value as a real one.
  EXPECT_EQ(Number::from_json(Json::parse("18446744073709551615"))->text(),
            "1.8446744073709552e+19");
}

TEST(JsonTextTest, FileFormIndentsTwoBlanksAndKeepsNonAscii) {
  Json document = Json::object();
  document["backend_url"] = "http://parent.example:8000";
  document["name"] = "小明的电脑";
  document["limit"] = 120;
  document["ratio"] = 0.5;
  document["flag"] = false;
  document["nothing"] = nullptr;
  document["list"] = Json::array({1, "二"});
  document["empty"] = Json::object();
  EXPECT_EQ(to_json_text(document, JsonStyle::file()),
            "{\n"
            "  \"backend_url\": \"http://parent.example:8000\",\n"
            "  \"name\": \"小明的电脑\",\n"
            "  \"limit\": 120,\n"
            "  \"ratio\": 0.5,\n"
            "  \"flag\": false,\n"
            "  \"nothing\": null,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"二\"\n"
            "  ],\n"
            "  \"empty\": {}\n"
            "}");
}

TEST(JsonTextTest, PayloadFormIsOneAsciiLine) {
  Json document = Json::object();
  document["date"] = "2025-03-01";
  document["user"] = "小明";
  document["emoji"] = "😀";
  document["minutes"] = 12.0;
  document["list"] = Json::array({1, 2});
  EXPECT_EQ(to_json_text(document, JsonStyle::payload()),
            R"({"date": "2025-03-01", "user": "\u5c0f\u660e", "emoji": "\ud83d\ude00", )"
            R"("minutes": 12.0, "list": [1, 2]})");
}

TEST(JsonTextTest, DetailFormIsOneLineWithNonAsciiAsItIs) {
  Json document = Json::object();
  document["note"] = "时钟";
  document["diff"] = -600;
  EXPECT_EQ(to_json_text(document, JsonStyle::detail()), R"({"note": "时钟", "diff": -600})");
}

TEST(JsonTextTest, EscapesControlCharactersQuotesAndBackslashes) {
  const Json text = std::string("a\"b\\c\nd\te\x01\x7f");
  EXPECT_EQ(to_json_text(text, JsonStyle::file()), R"("a\"b\\c\nd\te\u0001)"
                                                   "\x7f\"");
  EXPECT_EQ(to_json_text(text, JsonStyle::payload()), R"("a\"b\\c\nd\te\u0001\u007f")");
}

TEST(JsonTextTest, ParseRejectsByteOrderMarkAndInvalidUtf8) {
  EXPECT_TRUE(parse_json_text(R"({"a": 1})").ok());
  const auto with_bom = parse_json_text("\xEF\xBB\xBF{\"a\": 1}");
  ASSERT_FALSE(with_bom.ok());
  EXPECT_NE(with_bom.error().find("byte-order mark"), std::string::npos);
  EXPECT_FALSE(parse_json_text("{\"a\": \"\xC3\x28\"}").ok());
  EXPECT_FALSE(parse_json_text("{\"a\": ").ok());
  EXPECT_FALSE(parse_json_text("").ok());
}

TEST(JsonTextTest, ParseKeepsKeyOrderForRewrites) {
  const auto parsed = parse_json_text(R"({"z": 1, "a": 2, "m": 3})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(to_json_text(parsed.value(), JsonStyle::detail()), R"({"z": 1, "a": 2, "m": 3})");
}

}  // namespace
}  // namespace halvenor
