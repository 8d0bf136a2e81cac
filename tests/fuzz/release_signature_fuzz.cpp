// The texts of a release's signature file and of the release keys, as a download or a key file
// brings them: any bytes are read or refused with a short one-line reason, and what is read is
// exactly the hexadecimal digits between the blanks and line ends allowed around them.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.h"
#include "fuzz_support.h"
#include "update/release_signing.h"

namespace halvenor::fuzzing {
namespace {

// The digits a well-formed text of `digit_count` hexadecimal digits holds, in lower case;
// nothing for any other text. Written apart from the parser, to check it against.
std::optional<std::string> expected_digits(std::string_view text, std::size_t digit_count) {
  constexpr std::string_view blanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view digits = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  if (digits.size() != digit_count) {
    return std::nullopt;
  }
  std::string lower;
  for (const char c : digits) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      return std::nullopt;
    }
    lower.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return lower;
}

template <class Parsed>
void check(const Result<Parsed>& parsed, std::string_view input, std::size_t digit_count,
           bool within_bound, const char* what) {
  const std::optional<std::string> expected =
      within_bound ? expected_digits(input, digit_count) : std::nullopt;
  require(parsed.ok() == expected.has_value(), what, input);
  if (parsed.ok()) {
    require(release_hex_text(parsed.value()) == *expected, "the digits read back differently",
            input);
    return;
  }
  // A reason quotes one character at most: never a long stretch of the input, never a line end.
  const std::string& reason = parsed.error();
  require(!reason.empty() && reason.size() < 120, "a reason is empty or long", reason);
  require(reason.find_first_of("\r\n") == std::string::npos, "a reason breaks the line", reason);
}

}  // namespace
}  // namespace halvenor::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  const std::string_view input = as_text(data, size);

  check(parse_release_signature(input), input, 128, input.size() <= MAX_SIGNATURE_FILE_BYTES,
        "a signature file was taken or refused against its form");
  check(parse_release_public_key(input), input, 64, true,
        "a public key was taken or refused against its form");
  return 0;
}
