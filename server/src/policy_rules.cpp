/*
 * Converts device policies to and from JSON and works out, for one moment, whether a device may be
 * used and for how much longer. A moment becomes a ServiceClock in UTC+8; decide_day joins that
 * clock with the policy, the minutes used and the minutes granted into a DayVerdict; policy_answer
 * lays all of it out for the agent. Nothing here keeps state between calls. The clock and verdict
 * given to policy_answer have to belong to the same moment, since it recomputes neither.
 */
#include "policy_rules.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/text.h"

namespace halvenor::server {

namespace {

// A name's position is the index into DevicePolicy::periods and the value of
// ServiceClock::weekday, so the order has to stay Monday first. The names are also the keys of the
// JSON "periods" object and are matched exactly, in lower case.
constexpr const char* kWeekdays[7] = {"monday", "tuesday",  "wednesday", "thursday",
                                      "friday", "saturday", "sunday"};

// A whole number read from JSON: an integer, or a real number without a fraction (a browser's
// form may send 30.0). Nothing for anything else.
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The bound keeps the cast defined, as a double outside the 64-bit range cannot be converted.
    // 30.0 gives 30, while 30.5, 1e15 and infinity give nothing.
    if (std::isfinite(number) && std::trunc(number) == number && std::abs(number) < 1e15) {
      return static_cast<std::int64_t>(number);
    }
  }
  return std::nullopt;
}

// Reads members of one JSON object and keeps the first failure. Once failure is set, later calls
// return at once, so a caller can read a run of members and test only at the end. It holds a
// reference, so the JSON value must outlive it.
struct Reader {
  const Json& value;
  std::optional<std::string> failure;

  void whole(const char* name, int low, int high, int& field) {
    // A missing member leaves field untouched, which is how the base policy's value survives. The
    // test also has to precede value[name], because a const Json must not be indexed with an
    // absent key.
    if (failure || !value.contains(name)) {
      return;
    }
    const auto number = whole_number(value[name]);
    // The range is tested on the 64-bit number, before the narrowing cast: 4294967297 is refused
    // here instead of turning into 1.
    if (!number || *number < low || *number > high) {
      failure = std::string(name) + " must be a whole number from " + std::to_string(low) + " to " +
                std::to_string(high);
      return;
    }
    field = static_cast<int>(*number);
  }

  void flag(const char* name, bool& field) {
    if (failure || !value.contains(name)) {
      return;
    }
    if (!value[name].is_boolean()) {
      failure = std::string(name) + " must be true or false";
      return;
    }
    field = value[name].get<bool>();
  }
};

}  // namespace

std::optional<int> minutes_of_day(std::string_view text) {
  // The length comes first so that the fixed positions read below exist. "7:30" already fails
  // here, with four characters.
  if (text.size() != 5 || text[2] != ':') {
    return std::nullopt;
  }
  for (const std::size_t at : {0U, 1U, 3U, 4U}) {
    if (text[at] < '0' || text[at] > '9') {
      return std::nullopt;
    }
  }
  const int hours = (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  if (hours > 23 || minutes > 59) {
    return std::nullopt;
  }
  // "21:30" gives 21 * 60 + 30 = 1290. The highest result is 1439, since "24:00" was refused
  // above; a period up to midnight therefore ends at "00:00".
  return hours * 60 + minutes;
}

Json policy_to_json(const DevicePolicy& policy) {
  Json periods = Json::object();
  for (std::size_t day = 0; day < 7; ++day) {
    periods[kWeekdays[day]] = {{"start", policy.periods[day].start},
                               {"end", policy.periods[day].end}};
  }
  Json out = Json::object();
  out["daily_limit"] = policy.daily_limit;
  out["periods"] = std::move(periods);
  out["dry_run"] = policy.dry_run;
  out["remind_before_minutes"] = policy.remind_before_minutes;
  out["pause_limit_per_day"] = policy.pause_limit_per_day;
  // Null stands for a pause without a time limit, and policy_from_json reads null back as the
  // empty optional.
  out["max_pause_minutes"] =
      policy.max_pause_minutes ? Json(*policy.max_pause_minutes) : Json(nullptr);
  out["idle_threshold_minutes"] = policy.idle_threshold_minutes;
  out["usage_report_interval_seconds"] = policy.usage_report_interval_seconds;
  out["offline_lock_enabled"] = policy.offline_lock_enabled;
  out["offline_ttl_hours"] = policy.offline_ttl_hours;
  return out;
}

// Works on a copy of base and returns it only when each member it reads was accepted, so a
// half-applied policy does not get out. Unknown members at the top level are ignored, but an
// unknown weekday inside "periods" is an error.
Result<DevicePolicy> policy_from_json(const Json& value, const DevicePolicy& base) {
  if (!value.is_object()) {
    return Result<DevicePolicy>::failure("the policy must be an object");
  }
  DevicePolicy policy = base;
  Reader read{value, std::nullopt};
  read.whole("daily_limit", 0, 1440, policy.daily_limit);
  read.flag("dry_run", policy.dry_run);
  read.whole("remind_before_minutes", 1, 30, policy.remind_before_minutes);
  read.whole("pause_limit_per_day", 0, 20, policy.pause_limit_per_day);
  // Null is a valid value here and whole would refuse it, hence the separate branch. Testing
  // failure first keeps the message of an earlier member from being replaced below.
  if (!read.failure && value.contains("max_pause_minutes")) {
    const Json& member = value["max_pause_minutes"];
    if (member.is_null()) {
      policy.max_pause_minutes.reset();
    } else {
      int minutes = 0;
      read.whole("max_pause_minutes", 1, 240, minutes);
      if (!read.failure) {
        policy.max_pause_minutes = minutes;
      } else {
        // Replaces the message set by whole, which does not say that null is allowed as well.
        read.failure = "max_pause_minutes must be null or a whole number from 1 to 240";
      }
    }
  }
  read.whole("idle_threshold_minutes", 1, 60, policy.idle_threshold_minutes);
  read.whole("usage_report_interval_seconds", 30, 3600, policy.usage_report_interval_seconds);
  read.flag("offline_lock_enabled", policy.offline_lock_enabled);
  read.whole("offline_ttl_hours", 1, 720, policy.offline_ttl_hours);
  if (read.failure) {
    return Result<DevicePolicy>::failure(*read.failure);
  }
  if (value.contains("periods")) {
    const Json& periods = value["periods"];
    if (!periods.is_object()) {
      return Result<DevicePolicy>::failure("periods must be an object of weekdays");
    }
    for (const auto& [name, period] : periods.items()) {
      const auto* found = std::find_if(std::begin(kWeekdays), std::end(kWeekdays),
                                       [&name](const char* day) { return name == day; });
      if (found == std::end(kWeekdays)) {
        return Result<DevicePolicy>::failure("periods has no weekday named " +
                                             quoted_literal(name, 20));
      }
      // The distance from the table's start is the day's index: "wednesday" is found at 2 and
      // changes periods[2]. Weekdays that are not named keep the period of base.
      Period& target = policy.periods[static_cast<std::size_t>(found - std::begin(kWeekdays))];
      if (!period.is_object()) {
        return Result<DevicePolicy>::failure("periods." + name + " must be an object");
      }
      // Either end may be sent alone: {"monday": {"end": "20:00"}} keeps Monday's start.
      for (const auto& [key, field] : {std::pair{"start", &target.start}, {"end", &target.end}}) {
        if (!period.contains(key)) {
          continue;
        }
        if (!period[key].is_string() || !minutes_of_day(period[key].get<std::string>())) {
          return Result<DevicePolicy>::failure("periods." + name + "." + key +
                                               " must be a time of day HH:MM");
        }
        *field = period[key].get<std::string>();
      }
    }
  }
  return Result<DevicePolicy>::success(std::move(policy));
}

ServiceClock service_clock(UtcTime moment) {
  using namespace std::chrono;
  // The service day runs on UTC+8, whatever the server's own zone.
  const auto local = floor<minutes>(moment) + hours(8);
  // floor goes to the earlier day even for moments before 1970, so the minute computed below stays
  // within 0 to 1439.
  const auto day = floor<days>(local);
  ServiceClock clock;
  clock.day = service_day(moment);
  // 1970-01-01 was a Thursday (weekday 3 with Monday first).
  const long long count = day.time_since_epoch().count();
  // count % 7 is negative before 1970, and the added 7 makes up for it. Day 4, 1970-01-05, gives
  // (4 + 7 + 3) % 7 = 0, a Monday; day -1 gives (-1 + 7 + 3) % 7 = 2, a Wednesday.
  clock.weekday = static_cast<int>(((count % 7) + 7 + 3) % 7);
  clock.minute = static_cast<int>((local - day).count());
  return clock;
}

bool in_allowed_period(const DevicePolicy& policy, const ServiceClock& clock) {
  const auto today = static_cast<std::size_t>(clock.weekday);
  // Adding 6 steps back one day without going negative: Monday, 0, gives 6, Sunday.
  const auto yesterday = static_cast<std::size_t>((clock.weekday + 6) % 7);
  const int start = minutes_of_day(policy.periods[today].start).value_or(0);
  const int end = minutes_of_day(policy.periods[today].end).value_or(0);
  // Equal ends mean the whole day, so yesterday need not be looked at. Two texts that cannot be
  // read both become 0 and land here too.
  if (start == end) {
    return true;
  }
  if (start < end) {
    // The end is exclusive: 17:00 to 21:00 covers minutes 1020 to 1259, and at 21:00 the period is
    // over.
    if (clock.minute >= start && clock.minute < end) {
      return true;
    }
  } else if (clock.minute >= start) {
    // With the start after the end, today's share runs from the start to midnight. The minutes
    // before the end belong to tomorrow morning and are judged then, through the previous day's
    // period.
    return true;
  }
  // Yesterday's period may run past midnight into this morning.
  const int previous_start = minutes_of_day(policy.periods[yesterday].start).value_or(0);
  const int previous_end = minutes_of_day(policy.periods[yesterday].end).value_or(0);
  // The comparison is strict, so a whole-day period yesterday spills nothing into today. Sunday's
  // 22:00 to 02:00 (1320 > 120) allows Monday up to 01:59.
  return previous_start > previous_end && clock.minute < previous_end;
}

DayVerdict decide_day(const DevicePolicy& policy, const ServiceClock& clock, double used_minutes,
                      int granted_minutes) {
  DayVerdict verdict;
  verdict.used_minutes = std::max(0.0, used_minutes);
  verdict.granted_minutes = std::max(0, granted_minutes);
  const double allowance = policy.daily_limit + verdict.granted_minutes;
  // With a limit of 120, 30 minutes granted and 130.5 used, 19.5 remain. At 150 used, nothing
  // remains and the limit counts as reached. A limit of 0 without a grant is over from the first
  // moment, as 0 >= 0.
  verdict.remaining_minutes = std::max(0.0, allowance - verdict.used_minutes);
  verdict.is_over_limit = verdict.used_minutes >= allowance;
  verdict.is_in_allowed_period = in_allowed_period(policy, clock);
  return verdict;
}

Json policy_answer(const DevicePolicy& policy, const ServiceClock& clock,
                   const std::string& target_username, const DayVerdict& verdict) {
  // Only today's period is sent. While yesterday's period still runs in the early morning, these
  // two times do not explain why is_in_allowed_period is true; the verdict does.
  const Period& today = policy.periods[static_cast<std::size_t>(clock.weekday)];
  Json data = Json::object();
  data["daily_limit"] = policy.daily_limit;
  data["allowed_start"] = today.start;
  data["allowed_end"] = today.end;
  data["target_username"] = target_username;
  data["temp_extension_minutes"] = verdict.granted_minutes;
  data["is_in_allowed_period"] = verdict.is_in_allowed_period;
  data["is_over_limit"] = verdict.is_over_limit;
  data["dry_run"] = policy.dry_run;
  // Whole minutes where they are whole; the agent shows whole minutes and keeps what it gets.
  const double remaining = std::round(verdict.remaining_minutes * 100.0) / 100.0;
  // A remainder of 12.3456 was rounded to 12.35 and stays a real number; 44.999 became 45 and goes
  // out as an integer. is_over_limit comes from the unrounded figures, so 0.004 minutes left shows
  // as 0 while the limit is not yet reached.
  if (remaining == std::trunc(remaining)) {
    data["remaining_minutes"] = static_cast<std::int64_t>(remaining);
  } else {
    data["remaining_minutes"] = remaining;
  }
  data["pause_limit_per_day"] = policy.pause_limit_per_day;
  data["max_pause_minutes"] =
      policy.max_pause_minutes ? Json(*policy.max_pause_minutes) : Json(nullptr);
  data["remind_before_minutes"] = policy.remind_before_minutes;
  data["idle_threshold_minutes"] = policy.idle_threshold_minutes;
  data["usage_report_interval_seconds"] = policy.usage_report_interval_seconds;
  data["offline_lock_enabled"] = policy.offline_lock_enabled;
  data["offline_ttl_hours"] = policy.offline_ttl_hours;
  data["service_day"] = clock.day;
  return data;
}

}  // namespace halvenor::server
