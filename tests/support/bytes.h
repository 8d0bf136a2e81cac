#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace halvenor::testing {

// `size` bytes of every value (NUL and the high bit included), the same for the same seed, so
// that any text handling on the way shows up.
inline std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace halvenor::testing
