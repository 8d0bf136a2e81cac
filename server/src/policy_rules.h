#pragma once

// What the server decides for a device at a moment: the verdicts and figures the agent enforces.
// Pure rules, no storage or clock of their own.

#include <array>
#include <optional>
#include <string>

#include "base/json_text.h"
#include "base/result.h"
#include "base/time_text.h"

namespace halvenor::server {

// An allowed period of one weekday, in the service day's clock (UTC+8), "HH:MM" each. A period
// whose end is before its start runs past midnight into the next day; one whose start equals its
// end is the whole day.
struct Period {
  std::string start = "17:00";
  std::string end = "21:00";
  bool operator==(const Period&) const = default;
};

// What the parent sets for a device. The agent takes the limit, the verdicts, dry-run, the pause
// budget and the longest pause from the policy; the other members are sent for its settings to
// come (it keeps its own values of them today).
struct DevicePolicy {
  int daily_limit = 120;          // minutes, 0 to 1440
  std::array<Period, 7> periods;  // Monday first
  bool dry_run = true;            // a new device only logs until the parent turns this off
  int remind_before_minutes = 5;  // 1 to 30
  int pause_limit_per_day = 3;    // 0 to 20
  // A pause ends by itself after this many minutes (1 to 240); nothing: it lasts until the child
  // presses the button again.
  std::optional<int> max_pause_minutes = 30;
  int idle_threshold_minutes = 3;           // 1 to 60
  int usage_report_interval_seconds = 120;  // 30 to 3600
  bool offline_lock_enabled = true;
  int offline_ttl_hours = 24;  // 1 to 720
  bool operator==(const DevicePolicy&) const = default;
};

// The policy as JSON, and back. Reading checks every member's type and range and names the first
// one that is wrong ("daily_limit must be a whole number from 0 to 1440"); a member that is
// missing keeps the value of `base`.
Json policy_to_json(const DevicePolicy& policy);
Result<DevicePolicy> policy_from_json(const Json& value, const DevicePolicy& base);

// "HH:MM" with 00 <= HH <= 23 and 00 <= MM <= 59, as minutes since midnight.
std::optional<int> minutes_of_day(std::string_view text);

// The service day's calendar for a moment: its date, weekday (0 = Monday) and minute of the day.
struct ServiceClock {
  std::string day;  // "YYYY-MM-DD"
  int weekday = 0;
  int minute = 0;
};
ServiceClock service_clock(UtcTime moment);

// Whether the moment lies in the allowed period of its weekday. A period that runs past midnight
// counts from its start on its own weekday and into the morning of the next.
bool in_allowed_period(const DevicePolicy& policy, const ServiceClock& clock);

// The figures of one service day.
struct DayVerdict {
  double used_minutes = 0;
  int granted_minutes = 0;  // extensions approved for the day
  double remaining_minutes = 0;
  bool is_over_limit = false;
  bool is_in_allowed_period = true;
};
DayVerdict decide_day(const DevicePolicy& policy, const ServiceClock& clock, double used_minutes,
                      int granted_minutes);

// The `data` of the agent's policy answer.
Json policy_answer(const DevicePolicy& policy, const ServiceClock& clock,
                   const std::string& target_username, const DayVerdict& verdict);

}  // namespace halvenor::server
