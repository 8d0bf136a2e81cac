#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace halvenor {

// A JSON number that remembers whether it was written as a whole number, so that a value the
// backend sent as 120 is saved and logged as 120 and one sent as 120.5 as 120.5.
class Number {
 public:
  constexpr Number() = default;
  static constexpr Number integer(std::int64_t value) { return Number(true, value, 0.0); }
  static constexpr Number real(double value) { return Number(false, 0, value); }
  // Only integer and real JSON values are numbers; booleans are not.
  static std::optional<Number> from_json(const nlohmann::ordered_json& value);

  bool is_integer() const { return is_integer_; }
  double value() const { return is_integer_ ? static_cast<double>(integer_) : real_; }
  nlohmann::ordered_json to_json() const;
  // The number as the log shows it: "120", "120.5", "1e-05".
  std::string text() const;

  friend bool operator==(const Number&, const Number&) = default;

 private:
  constexpr Number(bool is_integer, std::int64_t integer, double real)
      : is_integer_(is_integer), integer_(integer), real_(real) {}
  bool is_integer_ = true;
  std::int64_t integer_ = 0;
  double real_ = 0.0;
};

// Shortest digits that read back as the same double, always with a point or an exponent;
// exponent form below 1e-4 and from 1e16 up ("600.0", "0.1", "1e-05", "1e+16").
std::string format_real(double value);

// A number's whole part as digits ("120" for 120.9, "-3" for -3.2), also beyond 64 bits: from
// 2^53 up a double holds no fraction, and its exact digits are written out.
std::string whole_number_text(double value);

}  // namespace halvenor
