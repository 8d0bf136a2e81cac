// Bytes as lower-case hexadecimal and back: how the process tests and their child program pass
// arbitrary bytes through command lines and output that must stay plain ASCII.
#pragma once

#include <cstddef>
#include <string>

namespace halvenor::testing {

inline std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0F];
  }
  return hex;
}

inline std::string bytes_of_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

}  // namespace halvenor::testing
