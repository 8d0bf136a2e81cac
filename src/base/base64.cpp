/*
 * Converts bytes to Base64 text and back, three bytes to four characters. Encoding uses six-bit
 * groups as indexes into the alphabet; decoding maps each character back to its index, gathers the
 * bits in an accumulator and emits a byte as soon as eight are waiting. No state survives between
 * calls.
 */
#include "base/base64.h"

#include <cstdint>

namespace halvenor {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char keep a byte above 0x7F from sign-extending over its neighbours.
    // "Man" gives 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    const std::uint32_t group = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(kAlphabet[(group >> 6) & 63]);
    out.push_back(kAlphabet[group & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing low bytes count as zero: "M" becomes "TQ==" and "Ma" becomes "TWE=".
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) {
      group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    }
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  std::uint32_t accumulator = 0;
  int bits = 0;
  int quad_position = 0;  // data characters in the current group of four
  int pads = 0;
  for (const char c : text) {
    if (c == '=') {
      // Padding only completes a group that has at least two data characters.
      if (quad_position >= 2 && quad_position + ++pads >= 4) {
        return out;
      }
      continue;
    }
    const int value = sextet(c);
    if (value < 0) {
      continue;
    }
    // At most 12 low bits are pending here, so older bits may shift out at the top and the
    // accumulator needs no clearing.
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    quad_position = (quad_position + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
    }
  }
  // The text ended inside a group: "TQ" and "TQ=" both fail here, while empty input gives an empty
  // string.
  if (quad_position != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace halvenor
