/*
 * Reads loosely typed JSON settings as bounded numbers and decides from four flags whether to
 * lock. sanitize_remind_before leaves the conversion to to_whole_number and adds only its own
 * range and default; should_lock is independent of both. No state is kept between calls.
 */
#include "config/agent_rules.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/text.h"

namespace halvenor {

const std::string_view DEFAULT_HTTP_UPDATE_URL =
    "https://" HALVENOR_UPDATE_HOST "/releases/halvenor-agent";

std::optional<std::int64_t> to_whole_number(const Json& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  // Tested before the signed case because the JSON library's integer test is also true for
  // unsigned values; a value above kMax has to be clamped here.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (!std::isfinite(v)) {
      return std::nullopt;
    }
    const double cut = std::trunc(v);
    // 2^63 is exactly representable; anything at or beyond it saturates.
    if (cut >= 9223372036854775808.0)
      return kMax;
    // The test is strict because -2^63 is itself representable and converts exactly.
    if (cut < -9223372036854775808.0)
      return kMin;
    return static_cast<std::int64_t>(cut);
  }
  if (value.is_string()) {
    std::string_view text = trim(value.get_ref<const std::string&>());
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    // On overflow from_chars leaves magnitude at 0, so the error code is needed as well as the
    // comparison. "-9223372036854775808" has a magnitude one above kMax and still gets its exact
    // value, kMin.
    if (parsed.ec == std::errc::result_out_of_range ||
        magnitude > static_cast<std::uint64_t>(kMax)) {
      return negative ? kMin : kMax;
    }
    const auto v = static_cast<std::int64_t>(magnitude);
    return negative ? -v : v;
  }
  return std::nullopt;
}

bool should_lock(bool dry_run, bool is_in_allowed_period, bool is_over_limit,
                 bool tamper_detected) {
  if (dry_run) {
    return false;
  }
  if (tamper_detected) {
    return true;
  }
  if (!is_in_allowed_period) {
    return true;
  }
  return is_over_limit;
}

int sanitize_remind_before(const Json& value) {
  // The fraction is cut before the range test: 30.9 becomes 30 and is kept, while 0.9 becomes 0
  // and gives 5.
  const auto number = to_whole_number(value);
  if (!number || *number < 1 || *number > 30) {
    return DEFAULT_REMIND_BEFORE_MINUTES;
  }
  return static_cast<int>(*number);
}

}  // namespace halvenor
