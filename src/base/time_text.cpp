#include "base/time_text.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace halvenor {

namespace {

using namespace std::chrono;

std::string format_date(const year_month_day& date) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buffer;
}

// Reads exactly `count` decimal digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
  if (pos + count > text.size()) {
    return false;
  }
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

std::string format_utc_instant(UtcTime moment) {
  const auto micros = floor<microseconds>(moment);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> time{micros - day};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "T%02d:%02d:%02d", static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  std::string out = format_date(date) + buffer;
  const auto fraction = time.subseconds().count();
  if (fraction != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(fraction));
    out += buffer;
  }
  return out + "+00:00";
}

std::optional<UtcTime> parse_iso_instant(std::string_view text) {
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, d)) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  if (!date.ok()) {
    return std::nullopt;
  }
  microseconds fraction{0};
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != ' ') {
      return std::nullopt;
    }
    ++pos;
    if (!read_digits(text, pos, 2, h) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, mi)) {
      return std::nullopt;
    }
    if (expect(text, pos, ':')) {
      if (!read_digits(text, pos, 2, s)) {
        return std::nullopt;
      }
      if (expect(text, pos, '.') || expect(text, pos, ',')) {
        long long micros = 0;
        int count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          if (count < 6) {
            micros = micros * 10 + (text[pos] - '0');
          }
          ++count;
          ++pos;
        }
        if (count == 0) {
          return std::nullopt;
        }
        for (int i = count; i < 6; ++i) {
          micros *= 10;
        }
        fraction = microseconds{micros};
      }
    }
  }
  if (h > 23 || mi > 59 || s > 59) {
    return std::nullopt;
  }
  seconds offset{0};
  if (pos < text.size()) {
    if (text[pos] == 'Z') {
      ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
      const int sign = text[pos] == '-' ? -1 : 1;
      ++pos;
      int oh = 0, om = 0, os = 0;
      if (!read_digits(text, pos, 2, oh)) {
        return std::nullopt;
      }
      const bool colon = expect(text, pos, ':');
      if (!read_digits(text, pos, 2, om)) {
        return std::nullopt;
      }
      if ((colon && expect(text, pos, ':')) || (!colon && pos + 2 <= text.size())) {
        if (!read_digits(text, pos, 2, os)) {
          return std::nullopt;
        }
      }
      if (oh > 23 || om > 59 || os > 59) {
        return std::nullopt;
      }
      offset = seconds{sign * (oh * 3600 + om * 60 + os)};
    } else {
      return std::nullopt;
    }
  }
  if (pos != text.size()) {
    return std::nullopt;
  }
  const auto moment = sys_days{date} + hours{h} + minutes{mi} + seconds{s} + fraction - offset;
  // The clock counts finer than microseconds in a 64-bit number, so it holds only about 292
  // years either side of 1970; a moment beyond that is no time the agent can use, and
  // converting it would overflow.
  constexpr auto per_micro = duration_cast<system_clock::duration>(microseconds{1}).count();
  constexpr auto lowest = std::numeric_limits<system_clock::rep>::min() / per_micro;
  constexpr auto highest = std::numeric_limits<system_clock::rep>::max() / per_micro;
  const auto micros = moment.time_since_epoch().count();
  if (micros < lowest || micros > highest) {
    return std::nullopt;
  }
  return time_point_cast<system_clock::duration>(moment);
}

std::string service_day(UtcTime moment) {
  // Shifted in whole seconds: the clock's own unit would overflow for a moment within eight
  // hours of the end of its range.
  const auto shifted = floor<seconds>(moment) + hours{8};
  return format_date(year_month_day{floor<days>(shifted)});
}

std::tm local_calendar_time(std::time_t moment) {
  // The re-entrant form of localtime: log lines are written from several threads. It is the C
  // runtime's on both systems, under two names.
  std::tm result{};
#if defined(_WIN32)
  if (localtime_s(&result, &moment) != 0) {
    return std::tm{};
  }
#else
  if (localtime_r(&moment, &result) == nullptr) {
    return std::tm{};
  }
#endif
  return result;
}

std::string format_log_time(UtcTime moment) {
  const auto millis = floor<milliseconds>(moment);
  // The whole seconds taken straight from the count (the clock's epoch is the C time's):
  // to_time_t would first convert them back to the clock's finer unit, which overflows for the
  // earliest second the clock holds.
  const auto whole = static_cast<std::time_t>(floor<seconds>(millis).time_since_epoch().count());
  const std::tm local = local_calendar_time(whole);
  const auto ms = (millis - floor<seconds>(millis)).count();
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d,%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return buffer;
}

}  // namespace halvenor
