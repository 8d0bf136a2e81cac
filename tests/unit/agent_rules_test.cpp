#include "core/agent_rules.h"

#include <gtest/gtest.h>

namespace halvenor {
namespace {

struct LockCase {
  bool dry_run, in_period, over_limit, tamper, expected;
};

class ShouldLockTest : public ::testing::TestWithParam<LockCase> {};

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
        LockCase{false, false, true, false, true}, LockCase{false, true, false, false, false}));

TEST(ShouldLockTest, TamperDefaultsToFalse) {
  EXPECT_FALSE(should_lock(false, true, false));
  EXPECT_TRUE(should_lock(false, false, false));
}

struct RemindCase {
  const char* json;  // nullptr: the value is missing
  int expected;
};

class SanitizeRemindBeforeTest : public ::testing::TestWithParam<RemindCase> {};

TEST_P(SanitizeRemindBeforeTest, GivesOneToThirtyOrFive) {
  const Json value = GetParam().json ? Json::parse(GetParam().json) : Json();
  EXPECT_EQ(sanitize_remind_before(value), GetParam().expected)
      << (GetParam().json ? GetParam().json : "missing");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeRemindBeforeTest,
    ::testing::Values(RemindCase{"7", 7}, RemindCase{"1", 1}, RemindCase{"30", 30},
                      RemindCase{"31", 5}, RemindCase{"0", 5}, RemindCase{"-3", 5},
                      RemindCase{"12.9", 12}, RemindCase{"0.5", 5}, RemindCase{"30.9", 30},
                      RemindCase{"-0.5", 5}, RemindCase{"\" 12 \"", 12}, RemindCase{"\"+12\"", 12},
                      RemindCase{"\"12.5\"", 5}, RemindCase{"\"twelve\"", 5}, RemindCase{"\"\"", 5},
                      RemindCase{"true", 1}, RemindCase{"false", 5}, RemindCase{"null", 5},
                      RemindCase{nullptr, 5}, RemindCase{"[7]", 5}, RemindCase{"{}", 5},
                      RemindCase{"1e300", 5}, RemindCase{"18446744073709551615", 5},
                      RemindCase{"\"99999999999999999999999\"", 5}));

struct WholeCase {
  const char* json;
  std::optional<std::int64_t> expected;
};

class ToWholeNumberTest : public ::testing::TestWithParam<WholeCase> {};

TEST_P(ToWholeNumberTest, ConvertsLikeAWholeNumberReader) {
  EXPECT_EQ(to_whole_number(Json::parse(GetParam().json)), GetParam().expected) << GetParam().json;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToWholeNumberTest,
    ::testing::Values(WholeCase{"2", 2}, WholeCase{"-2", -2}, WholeCase{"2.7", 2},
                      WholeCase{"-2.7", -2}, WholeCase{"\" -4 \"", -4},
                      WholeCase{"\"+-4\"", std::nullopt}, WholeCase{"\"abc\"", std::nullopt},
                      WholeCase{"\"4.0\"", std::nullopt}, WholeCase{"null", std::nullopt},
                      WholeCase{"[]", std::nullopt}, WholeCase{"true", 1},
                      WholeCase{"1e30", std::numeric_limits<std::int64_t>::max()},
                      WholeCase{"\"-99999999999999999999\"",
                                std::numeric_limits<std::int64_t>::min()}));

}  // namespace
}  // namespace halvenor
