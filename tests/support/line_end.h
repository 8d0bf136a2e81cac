#pragma once

#include <string>
#include <string_view>

namespace halvenor::testing {

// The line end the agent writes into its text files (config.json, policy_cache.json, the log) on
// the system the tests run on. Stated here rather than taken from platform::line_end(), so that a
// wrong line end in the product fails the comparison instead of agreeing with itself.
#ifdef _WIN32
inline constexpr std::string_view kLineEnd = "\r\n";
#else
inline constexpr std::string_view kLineEnd = "\n";
#endif

// `text` as such a file holds it: every "\n" written as kLineEnd.
inline std::string with_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    if (c == '\n') {
      out += kLineEnd;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace halvenor::testing
