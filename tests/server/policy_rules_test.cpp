// The server's rules for a device's day: the service clock, the allowed period, the verdicts and
// the policy's JSON form with its checks.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy_rules.h"

namespace halvenor::server {
namespace {

// A text that does not parse is recorded as a failure and gives the epoch, so the caller runs on
// with a valid moment. ASSERT_TRUE would not compile here, as it needs a function returning void.
UtcTime utc(const std::string& text) {
  const auto moment = parse_iso_instant(text);
  EXPECT_TRUE(moment.has_value()) << text;
  return moment.value_or(UtcTime{});
}

// The day, weekday and minute must all come from the moment moved on by eight hours. Sunday 17:30
// UTC becomes 25:30, which is Monday 01:30: the date and weekday step on and the minute is 90. The
// last case is one hour before the epoch even after the shift, so the division into days has to
// round down, not towards zero, to stay on 31 December.
TEST(ServiceClock, IsTheDateWeekdayAndMinuteInUtcPlus8) {
  struct Case {
    const char* utc;
    const char* day;
    int weekday;  // Monday 0
    int minute;
  };
  const std::vector<Case> cases = {
      {"2026-12-18T00:00:00+00:00", "2026-12-18", 4, 8 * 60},        // a Friday, 08:00
      {"2026-12-18T15:59:59+00:00", "2026-12-18", 4, 23 * 60 + 59},  // 23:59 there
      {"2026-12-18T16:00:00+00:00", "2026-12-19", 5, 0},             // midnight there: Saturday
      {"2026-12-20T17:30:00+00:00", "2026-12-21", 0, 90},            // Monday 01:30
      {"1970-01-01T00:00:00+00:00", "1970-01-01", 3, 8 * 60},        // a Thursday
      {"1969-12-31T15:00:00+00:00", "1969-12-31", 2, 23 * 60},       // before 1970, Wednesday
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utc);
    const ServiceClock clock = service_clock(utc(c.utc));
    EXPECT_EQ(clock.day, c.day);
    EXPECT_EQ(clock.weekday, c.weekday);
    EXPECT_EQ(clock.minute, c.minute);
  }
}

// The start belongs to the period and the end does not. An end before the start runs into the next
// morning, and equal times mean the whole day. A morning therefore depends on the day before as
// well: Thursday 00:30 is refused because Thursday's own period has just ended and Wednesday's
// whole day stops at midnight.
TEST(AllowedPeriod, FollowsTheWeekdaysPeriodAcrossMidnight) {
  DevicePolicy policy;
  policy.periods[0] = {"17:00", "21:00"};  // Monday
  policy.periods[1] = {"20:00", "01:00"};  // Tuesday, into Wednesday's morning
  policy.periods[2] = {"09:00", "09:00"};  // Wednesday: the whole day
  policy.periods[3] = {"00:00", "00:30"};  // Thursday
  struct Case {
    int weekday;
    const char* time;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {0, "16:59", false}, {0, "17:00", true}, {0, "20:59", true},  {0, "21:00", false},
      {1, "19:59", false}, {1, "20:00", true}, {1, "23:59", true},  {2, "00:30", true},
      {2, "12:00", true},  {3, "00:10", true}, {3, "00:30", false}, {4, "00:15", false},
      {1, "00:30", false},  // Monday's period does not run past midnight
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.weekday) + " " + c.time);
    // The date stays the same while the weekday varies, so the expected results rest on the
    // weekday and minute alone. A mistyped time in the table would throw at value() and fail the
    // test.
    const ServiceClock clock{"2026-12-21", c.weekday, minutes_of_day(c.time).value()};
    EXPECT_EQ(in_allowed_period(policy, clock), c.allowed);
  }
}

// What remains is the limit plus the granted minutes less the use, never below 0, and the day is
// over as soon as nothing remains. With 75 used and 30 granted, 60 + 30 - 75 leaves 15; with 90
// used it leaves 0, which already counts as over. Negative use is taken as 0, so -5 leaves 60 and
// not 65.
TEST(DayVerdict, CountsUsageAgainstTheLimitAndTheGrantedMinutes) {
  DevicePolicy policy;
  policy.daily_limit = 60;
  const ServiceClock clock{"2026-12-21", 0, 18 * 60};
  struct Case {
    double used;
    int granted;
    double remaining;
    bool over;
  };
  const std::vector<Case> cases = {
      {0, 0, 60, false},   {59.5, 0, 0.5, false}, {60, 0, 0, true},   {75, 0, 0, true},
      {75, 30, 15, false}, {90, 30, 0, true},     {-5, 0, 60, false},  // a bad report counts 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.used) + " used, " + std::to_string(c.granted) + " granted");
    const DayVerdict verdict = decide_day(policy, clock, c.used, c.granted);
    EXPECT_DOUBLE_EQ(verdict.remaining_minutes, c.remaining);
    EXPECT_EQ(verdict.is_over_limit, c.over);
    // Use has no say in the allowed period: even the rows over the limit are still inside it.
    EXPECT_TRUE(verdict.is_in_allowed_period);
  }
  policy.daily_limit = 0;
  EXPECT_TRUE(decide_day(policy, clock, 0, 0).is_over_limit) << "a limit of 0 allows nothing";
}

TEST(PolicyAnswer, CarriesEveryMemberTheAgentReadsWithTodaysPeriod) {
  DevicePolicy policy;
  policy.daily_limit = 90;
  policy.periods[4] = {"18:00", "20:30"};
  policy.dry_run = false;
  policy.pause_limit_per_day = 2;
  policy.max_pause_minutes = 15;
  // Weekday 4 picks periods[4], whose times must come out as allowed_start and allowed_end; 19:00
  // lies inside them.
  const ServiceClock friday{"2026-12-18", 4, 19 * 60};
  const Json data =
      policy_answer(policy, friday, "xiaoming", decide_day(policy, friday, 30.25, 10));
  EXPECT_EQ(data["daily_limit"], 90);
  EXPECT_EQ(data["allowed_start"], "18:00");
  EXPECT_EQ(data["allowed_end"], "20:30");
  EXPECT_EQ(data["target_username"], "xiaoming");
  EXPECT_EQ(data["temp_extension_minutes"], 10);
  EXPECT_EQ(data["is_in_allowed_period"], true);
  EXPECT_EQ(data["is_over_limit"], false);
  EXPECT_EQ(data["dry_run"], false);
  // 90 + 10 granted - 30.25 used. The fraction must survive into the answer.
  EXPECT_EQ(data["remaining_minutes"], 69.75);
  EXPECT_EQ(data["pause_limit_per_day"], 2);
  EXPECT_EQ(data["max_pause_minutes"], 15);
  // Whole minutes go as whole numbers; no limit on pauses goes as null.
  policy.max_pause_minutes.reset();
  const Json whole = policy_answer(policy, friday, "", decide_day(policy, friday, 30, 0));
  // The type is checked apart from the value, because the JSON library's comparison treats 60 and
  // 60.0 as equal.
  EXPECT_TRUE(whole["remaining_minutes"].is_number_integer());
  EXPECT_EQ(whole["remaining_minutes"], 60);
  EXPECT_TRUE(whole["max_pause_minutes"].is_null());
}

TEST(PolicyJson, ReadsBackWhatItWrites) {
  DevicePolicy policy;
  policy.daily_limit = 45;
  policy.periods[6] = {"08:00", "23:30"};
  policy.dry_run = false;
  policy.max_pause_minutes.reset();
  policy.offline_lock_enabled = false;
  // The base is a default policy, so a member lost in writing would come back with its default and
  // break the equality below wherever the two differ.
  const auto read = policy_from_json(policy_to_json(policy), DevicePolicy{});
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), policy);
}

// Merging reaches inside a weekday: only Sunday's end is given, so its start stays at the base's
// 17:00. A number written as 20.0 is taken as whole, since it has no fraction.
TEST(PolicyJson, TakesWhatIsGivenAndKeepsTheRest) {
  DevicePolicy base;
  base.daily_limit = 100;
  const auto read =
      policy_from_json(Json::parse(R"({"dry_run": false, "periods": {"sunday": {"end": "22:00"}},
                      "max_pause_minutes": 20.0})"),
                       base);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value().daily_limit, 100);
  EXPECT_FALSE(read.value().dry_run);
  EXPECT_EQ(read.value().periods[6], (Period{"17:00", "22:00"}));
  EXPECT_EQ(read.value().max_pause_minutes, 20);
}

// Each row breaks one rule against a default base, so the message can only be about that member.
// Null is refused for daily_limit but is a legal value for max_pause_minutes, whose message says
// so. 1e300 has no fraction, yet fits no integer type, so its range has to be checked before it is
// converted. "24:00" is no time of day; a whole day is written with equal start and end.
TEST(PolicyJson, RefusesWhatIsOutOfRangeOrOfTheWrongTypeAndNamesIt) {
  struct Case {
    const char* json;
    const char* failure;
  };
  const std::vector<Case> cases = {
      {R"([1])", "the policy must be an object"},
      {R"({"daily_limit": -1})", "daily_limit must be a whole number from 0 to 1440"},
      {R"({"daily_limit": 1441})", "daily_limit must be a whole number from 0 to 1440"},
      {R"({"daily_limit": 30.5})", "daily_limit must be a whole number from 0 to 1440"},
      {R"({"daily_limit": "60"})", "daily_limit must be a whole number from 0 to 1440"},
      {R"({"daily_limit": null})", "daily_limit must be a whole number from 0 to 1440"},
      {R"({"dry_run": 1})", "dry_run must be true or false"},
      {R"({"remind_before_minutes": 0})",
       "remind_before_minutes must be a whole number from 1 to 30"},
      {R"({"pause_limit_per_day": 21})", "pause_limit_per_day must be a whole number from 0 to 20"},
      {R"({"max_pause_minutes": 0})",
       "max_pause_minutes must be null or a whole number from 1 to 240"},
      {R"({"max_pause_minutes": "x"})",
       "max_pause_minutes must be null or a whole number from 1 to 240"},
      {R"({"usage_report_interval_seconds": 10})",
       "usage_report_interval_seconds must be a whole number from 30 to 3600"},
      {R"({"offline_lock_enabled": "yes"})", "offline_lock_enabled must be true or false"},
      {R"({"offline_ttl_hours": 1e300})", "offline_ttl_hours must be a whole number from 1 to 720"},
      {R"({"periods": []})", "periods must be an object of weekdays"},
      {R"({"periods": {"funday": {}}})", "periods has no weekday named 'funday'"},
      {R"({"periods": {"monday": "17:00"}})", "periods.monday must be an object"},
      {R"({"periods": {"monday": {"start": "24:00"}}})",
       "periods.monday.start must be a time of day HH:MM"},
      {R"({"periods": {"monday": {"end": "7:00"}}})",
       "periods.monday.end must be a time of day HH:MM"},
      {R"({"periods": {"monday": {"end": 700}}})",
       "periods.monday.end must be a time of day HH:MM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto read = policy_from_json(Json::parse(c.json), DevicePolicy{});
    // A row that is wrongly accepted ends the test here, before error() is asked of a successful
    // result; the rows after it do not run.
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), c.failure);
  }
}

}  // namespace
}  // namespace halvenor::server
