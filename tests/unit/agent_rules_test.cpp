/*
 * Checks three decisions that depend on their arguments alone: whether to lock, how many minutes
 * or units a reminder setting yields after clean-up, and how a JSON value becomes a whole number.
 * Each has a table of cases run through a parameterized test, and the name in a row becomes part
 * of the test's name. A new rule or limit therefore needs a new row, not a new test body.
 */
#include "config/agent_rules.h"

#include <gtest/gtest.h>

namespace halvenor {
namespace {

struct LockCase {
  // The rows are filled by position and all five fields are bool, so the compiler cannot notice
  // two swapped values. LockCase{false, true, true, false, true} reads: enforcing, in the period,
  // over the limit, not tampered, lock expected.
  bool dry_run, in_period, over_limit, tamper, expected;
};

class ShouldLockTest : public ::testing::TestWithParam<LockCase> {};

// The rules apply in order: dry-run gives false, then tampering gives true, then being out of the
// period or over the limit gives true. While enforcing, the one row that stays unlocked is in the
// period, under the limit and not tampered.
TEST_P(ShouldLockTest, FirstMatchingRuleWins) {
  const LockCase& c = GetParam();
  EXPECT_EQ(should_lock(c.dry_run, c.in_period, c.over_limit, c.tamper), c.expected)
      << "dry_run=" << c.dry_run << " in_period=" << c.in_period << " over_limit=" << c.over_limit
      << " tamper=" << c.tamper;
}

// Every combination of the four inputs.
INSTANTIATE_TEST_SUITE_P(
    AllCombinations, ShouldLockTest,
    ::testing::Values(
        // Dry-run wins over everything, tampering included.
        LockCase{true, true, false, false, false}, LockCase{true, false, false, false, false},
        LockCase{true, true, true, false, false}, LockCase{true, false, true, false, false},
        LockCase{true, true, false, true, false}, LockCase{true, false, false, true, false},
        LockCase{true, true, true, true, false}, LockCase{true, false, true, true, false},
        // Tampering locks whatever the period and the limit say.
        LockCase{false, true, false, true, true}, LockCase{false, false, false, true, true},
        LockCase{false, true, true, true, true}, LockCase{false, false, true, true, true},
        LockCase{false, false, false, false, true}, LockCase{false, true, true, false, true},
        LockCase{false, false, true, false, true}, LockCase{false, true, false, false, false}),
    // Named after the four inputs, e.g. "Enforcing_OutOfPeriod_UnderLimit_NotTampered".
    [](const ::testing::TestParamInfo<LockCase>& param_info) {
      // GoogleTest needs a distinct name for each row. The name is built from all four inputs, so
      // a repeated combination would clash instead of passing unnoticed.
      const LockCase& c = param_info.param;
      return std::string(c.dry_run ? "DryRun" : "Enforcing") +
             (c.in_period ? "_InPeriod" : "_OutOfPeriod") +
             (c.over_limit ? "_OverLimit" : "_UnderLimit") +
             (c.tamper ? "_Tampered" : "_NotTampered");
    });

// The first call is the telling one: in the period and under the limit, it would return true if
// the omitted argument counted as tampering.
TEST(ShouldLockTest, TamperDefaultsToFalse) {
  EXPECT_FALSE(should_lock(false, true, false));
  EXPECT_TRUE(should_lock(false, false, false));
}

struct RemindCase {
  const char* name;
  const char* json;  // nullptr: the value is missing
  int expected;
};

class SanitizeRemindBeforeTest : public ::testing::TestWithParam<RemindCase> {};

TEST_P(SanitizeRemindBeforeTest, GivesOneToThirtyOrFive) {
  // A missing value becomes a default-constructed Json, because Json::parse must not be given a
  // null pointer. The row "Null" differs: it parses the JSON text null.
  const Json value = GetParam().json ? Json::parse(GetParam().json) : Json();
  EXPECT_EQ(sanitize_remind_before(value), GetParam().expected)
      << (GetParam().json ? GetParam().json : "missing");
}

// Values out of range are not moved to the nearest bound: 31 gives 5, not 30. The last three rows
// hold numbers too large for a signed 64-bit integer, and these must end at the default as well.
INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeRemindBeforeTest,
    ::testing::Values(
        RemindCase{"InRange", "7", 7}, RemindCase{"LowestAllowed", "1", 1},
        RemindCase{"HighestAllowed", "30", 30}, RemindCase{"AboveThirty", "31", 5},
        RemindCase{"Zero", "0", 5}, RemindCase{"Negative", "-3", 5},
        RemindCase{"FractionCutToWhole", "12.9", 12}, RemindCase{"FractionCutToZero", "0.5", 5},
        RemindCase{"FractionCutToThirty", "30.9", 30}, RemindCase{"NegativeFraction", "-0.5", 5},
        RemindCase{"TextWithBlanks", "\" 12 \"", 12}, RemindCase{"TextWithPlusSign", "\"+12\"", 12},
        RemindCase{"TextWithFraction", "\"12.5\"", 5}, RemindCase{"Word", "\"twelve\"", 5},
        RemindCase{"EmptyText", "\"\"", 5}, RemindCase{"TrueCountsAsOne", "true", 1},
        RemindCase{"FalseCountsAsZero", "false", 5}, RemindCase{"Null", "null", 5},
        RemindCase{"Missing", nullptr, 5}, RemindCase{"Array", "[7]", 5},
        RemindCase{"Object", "{}", 5}, RemindCase{"HugeReal", "1e300", 5},
        RemindCase{"BeyondSigned64Bits", "18446744073709551615", 5},
        RemindCase{"HugeNumberInText", "\"99999999999999999999999\"", 5}),
    [](const auto& param_info) { return param_info.param.name; });

struct WholeCase {
  const char* name;
  const char* json;
  // std::nullopt means that no whole number can be read, which callers can tell apart from a real
  // 0.
  std::optional<std::int64_t> expected;
};

class ToWholeNumberTest : public ::testing::TestWithParam<WholeCase> {};

// Real numbers are cut toward zero, so -2.7 gives -2 and not -3. Text is stricter: "4.0" gives
// nothing, though the JSON number 2.7 is accepted.
TEST_P(ToWholeNumberTest, ConvertsLikeAWholeNumberReader) {
  EXPECT_EQ(to_whole_number(Json::parse(GetParam().json)), GetParam().expected) << GetParam().json;
}

// Numbers beyond the 64-bit range are clamped, not refused: 1e30 gives the largest value, and the
// text of twenty nines with a minus sign gives the smallest.
INSTANTIATE_TEST_SUITE_P(
    Table, ToWholeNumberTest,
    ::testing::Values(WholeCase{"PositiveWhole", "2", 2}, WholeCase{"NegativeWhole", "-2", -2},
                      WholeCase{"PositiveRealCutTowardZero", "2.7", 2},
                      WholeCase{"NegativeRealCutTowardZero", "-2.7", -2},
                      WholeCase{"TextWithBlanks", "\" -4 \"", -4},
                      WholeCase{"TextWithTwoSigns", "\"+-4\"", std::nullopt},
                      WholeCase{"Word", "\"abc\"", std::nullopt},
                      WholeCase{"TextWithFraction", "\"4.0\"", std::nullopt},
                      WholeCase{"Null", "null", std::nullopt},
                      WholeCase{"Array", "[]", std::nullopt}, WholeCase{"TrueIsOne", "true", 1},
                      WholeCase{"HugeRealClampedToMaximum", "1e30",
                                std::numeric_limits<std::int64_t>::max()},
                      WholeCase{"HugeNegativeTextClampedToMinimum", "\"-99999999999999999999\"",
                                std::numeric_limits<std::int64_t>::min()}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace halvenor
