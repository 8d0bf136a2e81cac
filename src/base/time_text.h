#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace halvenor {

// A moment in UTC as the agent passes it around.
using UtcTime = std::chrono::system_clock::time_point;

// "2025-03-01T10:04:05.123456+00:00"; the fraction is left out when it is zero.
std::string format_utc_instant(UtcTime moment);

// An ISO 8601 date and time ("2025-03-01T10:04:05.123456+00:00", "...Z", "+0800", a blank
// instead of the "T", 1 to 6 or more fraction digits). A text without a zone offset is taken
// as UTC. Nothing when the text is not such a date and time.
std::optional<UtcTime> parse_iso_instant(std::string_view text);

// The service day: the calendar date of the moment in the fixed zone UTC+8, "YYYY-MM-DD".
std::string service_day(UtcTime moment);

// The machine's local calendar time for a moment (log time stamps use it); all fields zero when
// the C runtime cannot convert it.
std::tm local_calendar_time(std::time_t moment);

// Local time of the machine as the log writes it: "YYYY-MM-DD HH:MM:SS,mmm".
std::string format_log_time(UtcTime moment);

}  // namespace halvenor
