// Arguments that a careless quoting or a shell would change: blanks, quotes, backslashes before
// quotes and at the end, the characters of both systems' shells, text outside ASCII. The
// process runner must pass each on exactly as it is.
#pragma once

#include <string>
#include <vector>

namespace halvenor::testing {

inline const std::vector<std::string>& hard_arguments() {
  static const std::vector<std::string> arguments = {
      "",
      "plain",
      "two words",
      "tab\there",
      "quote\"inside",
      "\"",
      "\"\"",
      "\"quoted\"",
      "it's",
      "trailing\\",
      "trailing two\\\\",
      "back\\\\\"quote",
      "\\\\server\\share\\",
      "a\\b c\\",
      "new\nline",
      "\xE5\xAF\x86\xE7\xA0\x81 \xE2\x9C\x93 Zo\xC3\xAB",
      "%PATH% & echo injected | more < x > y ^",
      "x; echo injected",
      "$(id)",
      "*",
  };
  return arguments;
}

}  // namespace halvenor::testing
