/*
 * Checks how JSON values and numbers turn into text and how text is parsed back. Three styles are
 * compared: the indented file form, the one-line ASCII payload form and the one-line detail form
 * that keeps non-ASCII characters. The expected strings are exact, so a change in spacing, digits,
 * escapes or key order shows up here. Parsing returns a result that holds either the value or an
 * error text, and it refuses input that is malformed or nested too deeply.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <ostream>

#include "base/number.h"

namespace halvenor {
namespace {

struct RealCase {
  const char* name;
  double value;
  const char* text;
};

class FormatRealTest : public ::testing::TestWithParam<RealCase> {};

// The plain form is used from 0.0001 up to below 1e16, the exponent form outside that span. A
// plain whole value still gets ".0", so 600.0 does not read as an integer.
TEST_P(FormatRealTest, WritesShortestDigitsWithPointOrExponent) {
  EXPECT_EQ(format_real(GetParam().value), GetParam().text);
}

// Shortest means the fewest digits that read back as the same double: 0.1 needs one, while
// 0.30000000000000004 needs all seventeen because 0.3 is a different double. Exponents have a sign
// and at least two digits, as in 1.5e-07, and negative zero keeps its sign.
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
                      RealCase{"ShortestRoundTrip", 0.30000000000000004, "0.30000000000000004"},
                      // A value where a Grisu-style writer (nlohmann's dump among them) gives
                      // 7.085100000000001e+20: the form asks for the shortest digits.
                      RealCase{"ShortestWhereGrisuIsNot", 70851e16, "7.0851e+20"}),
    [](const auto& param_info) { return param_info.param.name; });

// 120 and 120.0 are equal in value but differ in text, so Number has to remember which kind it was
// read from. Booleans and strings are refused, not converted. In the last check 2^64 - 1 has no
// exact double and rounds to 2^64, hence the final digits 552.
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

// The cut goes toward zero, and -0.4 gives "0" without a minus sign. Both 1e20 and -1e19 lie
// outside the signed 64-bit range, so a plain cast to such an integer could not produce them; both
// are exact doubles, so every printed digit is true.
TEST(NumberTest, WholeNumberTextCutsTheFractionAndKeepsEveryDigit) {
  const std::pair<double, const char*> cases[] = {
      {120.0, "120"},
      {120.9, "120"},
      {-3.7, "-3"},
      {-0.4, "0"},
      {9007199254740991.0, "9007199254740991"},
      // From 2^53 up, beyond what a long long printed through the fast path would be trusted for.
      {1e20, "100000000000000000000"},
      {-1e19, "-10000000000000000000"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(whole_number_text(value), text) << value;
  }
}

// Members come out in the order they were added. An empty object stays "{}" on its line, while a
// filled list takes one line per element, and no line end follows the last brace.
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

// Characters beyond U+FFFF need two escapes: U+1F600 less 0x10000 is 0xF600, whose upper ten bits
// give d83d and lower ten bits give de00. The real number 12.0 keeps its point here too.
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

// The separators are those of the payload form, a blank after each comma and colon; the difference
// is that non-ASCII text is not escaped.
TEST(JsonTextTest, DetailFormIsOneLineWithNonAsciiAsItIs) {
  Json document = Json::object();
  document["note"] = "时钟";
  document["diff"] = -600;
  EXPECT_EQ(to_json_text(document, JsonStyle::detail()), R"({"note": "时钟", "diff": -600})");
}

TEST(JsonTextTest, EscapesControlCharactersQuotesAndBackslashes) {
  const Json text = std::string("a\"b\\c\nd\te\x01\x7f");
  // The raw string literal cannot express the byte 0x7F by an escape, so an ordinary literal is
  // joined on for that byte and the closing quote.
  EXPECT_EQ(to_json_text(text, JsonStyle::file()), R"("a\"b\\c\nd\te\u0001)"
                                                   "\x7f\"");
  EXPECT_EQ(to_json_text(text, JsonStyle::payload()), R"("a\"b\\c\nd\te\u0001\u007f")");
}

struct TruthCase {
  const char* name;
  const char* json;
  bool truth;
};
// Failure messages name the case, not its bytes.
void PrintTo(const TruthCase& c, std::ostream* os) {
  *os << c.name;
}

class TruthValueTest : public ::testing::TestWithParam<TruthCase> {};

// Zero, null, false and anything empty count as false. Contents are not looked at otherwise: the
// text "false", a single blank and the list [0] are all true.
TEST_P(TruthValueTest, FollowsTheValueNotItsType) {
  EXPECT_EQ(json_truth_value(Json::parse(GetParam().json)), GetParam().truth) << GetParam().json;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TruthValueTest,
    ::testing::Values(TruthCase{"True", "true", true}, TruthCase{"False", "false", false},
                      TruthCase{"Null", "null", false}, TruthCase{"Zero", "0", false},
                      TruthCase{"RealZero", "0.0", false}, TruthCase{"One", "1", true},
                      TruthCase{"Negative", "-2", true}, TruthCase{"Fraction", "0.5", true},
                      // An empty text is false: "approved": "" grants nothing.
                      TruthCase{"EmptyString", R"("")", false},
                      TruthCase{"BlankString", R"(" ")", true},
                      TruthCase{"FalseAsText", R"("false")", true},
                      TruthCase{"EmptyList", "[]", false}, TruthCase{"List", "[0]", true},
                      TruthCase{"EmptyObject", "{}", false},
                      TruthCase{"Object", R"({"a": 0})", true}),
    [](const auto& param_info) { return param_info.param.name; });

// The byte-order mark has to be named in the error, not just refused. In the UTF-8 case, 0xC3
// opens a two-byte sequence but 0x28 is no continuation byte.
TEST(JsonTextTest, ParseRejectsByteOrderMarkAndInvalidUtf8) {
  EXPECT_TRUE(parse_json_text(R"({"a": 1})").ok());
  const auto with_bom = parse_json_text("\xEF\xBB\xBF{\"a\": 1}");
  ASSERT_FALSE(with_bom.ok());
  EXPECT_NE(with_bom.error().find("byte-order mark"), std::string::npos);
  EXPECT_FALSE(parse_json_text("{\"a\": \"\xC3\x28\"}").ok());
  EXPECT_FALSE(parse_json_text("{\"a\": ").ok());
  EXPECT_FALSE(parse_json_text("").ok());
}

// The depth counts the lists themselves: nested_lists(3) gives "[[[]]]".
std::string nested_lists(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The limit itself is still accepted. In the loop the surrounding object adds a level, so the
// first refused text is MAX_JSON_DEPTH + 2 deep.
TEST(JsonTextTest, ParseRefusesTextsNestedDeeperThanTheLimit) {
  EXPECT_TRUE(parse_json_text(nested_lists(MAX_JSON_DEPTH)).ok());
  // Deep enough to overflow the stack of anything that recurses over the value.
  for (const std::size_t depth : {MAX_JSON_DEPTH + 1, std::size_t{100'000}}) {
    const auto deep = parse_json_text(R"({"pauses_today": )" + nested_lists(depth) + "}");
    ASSERT_FALSE(deep.ok()) << depth;
    // The limit is spelled out in this message, so changing MAX_JSON_DEPTH means changing this
    // text too.
    EXPECT_EQ(deep.error(), "the JSON nests deeper than 64 levels");
  }
  // Brackets inside strings, escaped quotes among them, are text, not nesting.
  const std::string brackets(1000, '[');
  // The string opens with an escaped quote. A depth count that took it for the end of the string
  // would see 1000 open brackets and refuse the text.
  const auto text = parse_json_text(R"({"note": "\")" + brackets + R"("})");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value()["note"], "\"" + brackets);
}

// The input runs to over 100,000 characters, but the error must stay below 400, so its length may
// not grow with the input.
TEST(JsonTextTest, ParseErrorsQuoteOnlyAnExcerptOfTheInput) {
  const std::string huge_token = "\"" + std::string(100'000, 'x');  // a string never closed
  const auto parsed = parse_json_text(R"({"a": )" + huge_token);
  ASSERT_FALSE(parsed.ok());
  EXPECT_LT(parsed.error().size(), 400u) << parsed.error().substr(0, 400);
}

// The keys are deliberately out of alphabetical order; a parser that stored them sorted would give
// a, m, z.
TEST(JsonTextTest, ParseKeepsKeyOrderForRewrites) {
  const auto parsed = parse_json_text(R"({"z": 1, "a": 2, "m": 3})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(to_json_text(parsed.value(), JsonStyle::detail()), R"({"z": 1, "a": 2, "m": 3})");
}

}  // namespace
}  // namespace halvenor
