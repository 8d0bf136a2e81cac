#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace halvenor {

using Json = nlohmann::ordered_json;

// The three text forms the agent writes:
//  - file:    2-space indent, ": " after keys, "," at line ends, non-ASCII as it is;
//  - payload: one line, ", " and ": ", non-ASCII as \uXXXX (surrogate pairs above U+FFFF);
//  - detail:  one line, ", " and ": ", non-ASCII as it is.
// Line ends are "\n"; the file writer turns them into the platform's.
struct JsonStyle {
  int indent = -1;  // -1: everything on one line
  bool ascii_only = false;

  static constexpr JsonStyle file() { return {2, false}; }
  static constexpr JsonStyle payload() { return {-1, true}; }
  static constexpr JsonStyle detail() { return {-1, false}; }
};

std::string to_json_text(const Json& value, JsonStyle style);

// A JSON value's truth value: false for null, false, 0, "" and empty lists and objects.
bool json_truth_value(const Json& value);

// Deepest nesting of lists and objects a parsed text may have. The agent's own files and the
// backend's answers nest two or three levels; a deeper text is refused whole, because copying,
// comparing or writing out a value recurses once per level.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// Parses the text of one of the agent's JSON files or of a backend answer: UTF-8 without a
// byte-order mark, nested at most MAX_JSON_DEPTH levels. The failure text never holds more than
// a short excerpt of the input.
Result<Json> parse_json_text(std::string_view text);

}  // namespace halvenor
