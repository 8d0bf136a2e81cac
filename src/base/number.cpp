/*
 * Carries JSON numbers without losing whether they were whole, and turns doubles into text. A
 * number read from JSON keeps either a 64-bit integer or a double, and its text and JSON forms
 * follow that choice. Real values go through the shortest-digits formatter, which the JSON writer
 * uses too.
 */
#include "base/number.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace halvenor {

std::optional<Number> Number::from_json(const nlohmann::ordered_json& value) {
  // The library's integer test is also true for unsigned values, so these are excluded here and
  // range-checked below.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return Number::integer(value.get<std::int64_t>());
  }
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    if (unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Number::integer(static_cast<std::int64_t>(unsigned_value));
    }
    // Too large for the signed field: the value becomes the nearest double and may lose its last
    // digits.
    return Number::real(static_cast<double>(unsigned_value));
  }
  if (value.is_number_float()) {
    return Number::real(value.get<double>());
  }
  return std::nullopt;
}

nlohmann::ordered_json Number::to_json() const {
  if (is_integer_) {
    return integer_;
  }
  return real_;
}

std::string Number::text() const {
  return is_integer_ ? std::to_string(integer_) : format_real(real_);
}

std::string format_real(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "Infinity" : "-Infinity";
  }
  // Scientific form gives the shortest round-trip digits and the decimal exponent.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const auto e = text.find('e');
  std::string mantissa(text.substr(0, e));
  // The exponent text carries a sign and leading zeros, such as "+02", which atoi accepts.
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());

  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  // The digits without their point, to be placed anew: 120.5 arrives as "1.205e+02" and leaves
  // "1205" with exponent 2.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') {
      digits.push_back(c);
    }
  }

  std::string out = sign;
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = std::abs(exponent);
    // At least two exponent digits: 1e-05, not 1e-5.
    if (magnitude < 10) {
      out += '0';
    }
    out += std::to_string(magnitude);
    return out;
  }
  // For 120.5 this is 3, giving "120" and "5"; for 600 it is 3 with one digit, so two zeros and
  // ".0" follow; for 0.001 it is -2, so two zeros come after "0.".
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string whole_number_text(double value) {
  // The cast cuts towards zero. NaN and infinity fail this comparison, so they never reach the
  // cast, which would be undefined for them.
  if (std::fabs(value) < 9007199254740992.0) {
    return std::to_string(static_cast<long long>(value));
  }
  // The largest double has 309 digits before the point, so sign and terminator fit as well.
  char text[400];
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

}  // namespace halvenor
