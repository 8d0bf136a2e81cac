// The real-number form of every written file and payload: shortest digits that read back the
// same value, with a point or an exponent, exponent form below 1e-4 and from 1e16 up. The first
// eight bytes are the number's bits; the whole input is also read as a number's text.

#include <charconv>
#include <cmath>
#include <cstring>
#include <regex>
#include <string>

#include "base/json_text.h"
#include "base/number.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  static const std::regex positional(R"(-?[0-9]+\.[0-9]+)");
  static const std::regex exponent(R"(-?[0-9](\.[0-9]+)?e[+-][0-9]{2,3})");

  if (size >= sizeof(double)) {
    double value = 0;
    std::memcpy(&value, data, sizeof value);
    const std::string text = format_real(value);
    if (std::isnan(value)) {
      require(text == "NaN", "NaN is not written as NaN", text);
    } else if (std::isinf(value)) {
      require(text == (value > 0 ? "Infinity" : "-Infinity"), "an infinity is misnamed", text);
    } else {
      const double magnitude = std::fabs(value);
      const bool exponent_form = magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16);
      require(std::regex_match(text, exponent_form ? exponent : positional),
              "a real number is not in its form", text);
      double back = 0;
      const auto read = std::from_chars(text.data(), text.data() + text.size(), back);
      require(read.ec == std::errc() && read.ptr == text.data() + text.size(),
              "a real number's text does not read", text);
      require(std::memcmp(&back, &value, sizeof value) == 0,
              "a real number's text reads back as another value", text);
      // Shortest: the same digits as the shortest round-trip form of the C++ library.
      char shortest[64];
      const auto made =
          std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific);
      std::string digits(shortest, made.ptr);
      digits = digits.substr(0, digits.find('e'));
      std::erase(digits, '.');
      std::erase(digits, '-');
      std::string written_digits = text.substr(0, text.find('e'));
      std::erase(written_digits, '.');
      std::erase(written_digits, '-');
      const auto first = written_digits.find_first_not_of('0');
      written_digits = first == std::string::npos ? "0" : written_digits.substr(first);
      while (written_digits.size() > digits.size() && written_digits.back() == '0') {
        written_digits.pop_back();
      }
      require(written_digits == digits, "a real number is not written with the shortest digits",
              text);
      require(to_json_text(Json(value), JsonStyle::payload()) == text,
              "the JSON writer and the number form differ", text);
    }
  }

  const std::string_view text = as_text(data, size);
  const auto parsed = parse_json_text(text);
  if (parsed && parsed.value().is_number()) {
    const auto number = Number::from_json(parsed.value());
    require(number.has_value(), "a JSON number is not a Number", text);
    const auto again = parse_json_text(number->text());
    require(again && Number::from_json(again.value()) == number,
            "a number's written text reads back different", number->text());
  }
  return 0;
}
