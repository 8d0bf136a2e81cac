#include "base/time_text.h"

#include "support/fakes.h"

#include <gtest/gtest.h>

namespace halvenor {
namespace {

using testing::at;

using namespace std::chrono;

TEST(UtcInstantTest, SixFractionDigitsLeftOutWhenZero) {
  EXPECT_EQ(format_utc_instant(at(2025, 3, 1, 10, 4, 5, 123456)),
            "2025-03-01T10:04:05.123456+00:00");
  EXPECT_EQ(format_utc_instant(at(2025, 3, 1, 10, 4, 5, 1200)), "2025-03-01T10:04:05.001200+00:00");
  EXPECT_EQ(format_utc_instant(at(2025, 3, 1, 10, 4, 5)), "2025-03-01T10:04:05+00:00");
}

struct ParseCase {
  const char* name;
  const char* text;
  std::optional<UtcTime> expected;
};

class ParseInstantTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseInstantTest, ReadsIsoDateTimes) {
  EXPECT_EQ(parse_iso_instant(GetParam().text), GetParam().expected) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseInstantTest,
    ::testing::Values(
        ParseCase{"Microseconds", "2025-03-01T10:04:05.123456+00:00",
                  at(2025, 3, 1, 10, 4, 5, 123456)},
        ParseCase{"WholeSeconds", "2025-03-01T10:04:05+00:00", at(2025, 3, 1, 10, 4, 5)},
        ParseCase{"OffsetEastOfUtc", "2025-03-01T18:04:05+08:00", at(2025, 3, 1, 10, 4, 5)},
        ParseCase{"OffsetWestWithoutColon", "2025-03-01T05:04:05-0500", at(2025, 3, 1, 10, 4, 5)},
        ParseCase{"ZuluSuffix", "2025-03-01T10:04:05Z", at(2025, 3, 1, 10, 4, 5)},
        ParseCase{"BlankForTAndShortFraction", "2025-03-01 10:04:05.5+00:00",
                  at(2025, 3, 1, 10, 4, 5, 500000)},
        ParseCase{"SeventhFractionDigitDropped", "2025-03-01T10:04:05.1234567+00:00",
                  at(2025, 3, 1, 10, 4, 5, 123456)},
        // Without a zone offset the time is taken as UTC.
        ParseCase{"NoOffsetMeansUtc", "2025-03-01T10:04:05", at(2025, 3, 1, 10, 4, 5)},
        ParseCase{"DateAloneIsMidnight", "2025-03-01", at(2025, 3, 1, 0, 0, 0)},
        ParseCase{"Word", "yesterday", std::nullopt},
        ParseCase{"NoSuchDay", "2025-02-30T10:00:00", std::nullopt},
        ParseCase{"NoSuchHour", "2025-03-01T25:00:00", std::nullopt},
        ParseCase{"TrailingText", "2025-03-01T10:04:05+00:00 trailing", std::nullopt},
        ParseCase{"Empty", "", std::nullopt},
        // The clock holds moments from 1677-09-21T00:12:43.145224192 to
        // 2262-04-11T23:47:16.854775807 UTC; beyond them a text names no usable moment.
        ParseCase{"LastMicrosecondTheClockHolds", "2262-04-11T23:47:16.854775+00:00",
                  UtcTime(microseconds{9'223'372'036'854'775})},
        ParseCase{"FirstMicrosecondTheClockHolds", "1677-09-21T00:12:43.145225+00:00",
                  UtcTime(microseconds{-9'223'372'036'854'775})},
        ParseCase{"AfterTheClocksRange", "2262-04-11T23:47:16.854776+00:00", std::nullopt},
        ParseCase{"BeforeTheClocksRange", "1677-09-21T00:12:43.145224+00:00", std::nullopt},
        ParseCase{"FarFuture", "9999-12-31T23:59:59-23:59", std::nullopt},
        ParseCase{"YearZero", "0000-01-01T00:00:00+23:59", std::nullopt}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(ServiceDayTest, IsTheDateInUtcPlusEight) {
  // 23:30 UTC is already 07:30 of the next day in UTC+8.
  EXPECT_EQ(service_day(at(2025, 3, 1, 23, 30, 0)), "2025-03-02");
  EXPECT_EQ(service_day(at(2025, 3, 1, 15, 59, 59)), "2025-03-01");
  EXPECT_EQ(service_day(at(2025, 3, 1, 16, 0, 0)), "2025-03-02");
  EXPECT_EQ(service_day(at(2024, 12, 31, 16, 0, 0)), "2025-01-01");
  EXPECT_EQ(service_day(at(2024, 2, 28, 20, 0, 0)), "2024-02-29");
  // The ends of the clock's range: the shift by eight hours must not overflow.
  EXPECT_EQ(service_day(UtcTime::max()), "2262-04-12");
  EXPECT_EQ(service_day(UtcTime::min()), "1677-09-21");
}

// The earliest moments the clock holds lie in a second that begins before its range does; the
// sanitizer build finds an overflow there. (A C runtime that cannot convert so early a time
// gives its all-zero fields, in the same layout.)
TEST(LogTimeTest, WritesTheEndsOfTheClocksRange) {
  for (const UtcTime moment : {UtcTime::min(), UtcTime::max()}) {
    const std::string text = format_log_time(moment);
    ASSERT_EQ(text.size(), 23u) << text;
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[19], ',');
  }
  EXPECT_EQ(format_log_time(UtcTime::max()).substr(19), ",854");
}

TEST(LogTimeTest, HasCommaBeforeMilliseconds) {
  const std::string text = format_log_time(at(2025, 3, 1, 10, 4, 5, 123999));
  ASSERT_EQ(text.size(), 23u) << text;
  EXPECT_EQ(text.substr(19), ",123");
  EXPECT_EQ(text[4], '-');
  EXPECT_EQ(text[10], ' ');
  EXPECT_EQ(text[13], ':');
}

}  // namespace
}  // namespace halvenor
