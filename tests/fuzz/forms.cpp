/*
 * Expected texts come from nlohmann's dump, with blanks added for the one-line styles, and texts
 * are compared in two ways. same_layout walks two texts in step and lets only the digits of real
 * numbers differ. require_file_form parses a text, dumps it again and demands identical bytes.
 */
#include "forms.h"

#include <charconv>
#include <system_error>

#include "fuzz_support.h"

namespace halvenor::fuzzing {
namespace {

// nlohmann's one-line dump has no blank after "," and ":"; the agent's one-line forms have one.
std::string spaced(std::string_view compact) {
  std::string out;
  // Only commas and colons outside strings gain a blank, so {"a":"b,c"} becomes {"a": "b,c"}.
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    out.push_back(c);
    if (in_string) {
      // The byte after a backslash is copied at once, so an escaped quote does not end the string.
      // A dumped text never ends in a backslash, which keeps the index in range.
      if (c == '\\') {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == ':') {
      out.push_back(' ');
    }
  }
  return out;
}

}  // namespace

std::string independent_text(const Json& value, JsonStyle style) {
  if (style.indent >= 0) {
    return value.dump(style.indent, ' ', style.ascii_only);
  }
  return spaced(value.dump(-1, ' ', style.ascii_only));
}

namespace {

constexpr std::string_view kNumberCharacters = "+-.eE0123456789";

// The number token at `pos`, which is moved past it.
std::string_view number_at(std::string_view text, std::size_t& pos) {
  // The run is not checked for being a valid number. When `pos` stands on another character, the
  // token is empty and `pos` stays where it is.
  std::size_t end = text.find_first_not_of(kNumberCharacters, pos);
  if (end == std::string_view::npos) {
    end = text.size();
  }
  const std::string_view token = text.substr(pos, end - pos);
  pos = end;
  return token;
}

bool same_number(std::string_view a, std::string_view b) {
  // Whole numbers are compared as text because a double would merge large ones: 9007199254740993
  // and 9007199254740992 read as the same double.
  const bool whole = a.find_first_of(".eE") == std::string_view::npos &&
                     b.find_first_of(".eE") == std::string_view::npos;
  if (whole || a == b) {
    return a == b;
  }
  double x = 0;
  double y = 0;
  const auto read_x = std::from_chars(a.data(), a.data() + a.size(), x);
  const auto read_y = std::from_chars(b.data(), b.data() + b.size(), y);
  // Both tokens must be consumed to their end and be in a double's range; an empty token fails
  // here.
  return read_x.ec == std::errc() && read_y.ec == std::errc() &&
         read_x.ptr == a.data() + a.size() && read_y.ptr == b.data() + b.size() && x == y;
}

}  // namespace

bool same_layout(std::string_view ours, std::string_view theirs) {
  std::size_t i = 0;
  std::size_t j = 0;
  bool in_string = false;
  while (i < ours.size() && j < theirs.size()) {
    const char c = ours[i];
    // The two indexes move separately because equal numbers may differ in length, as 1e3 and
    // 1000.0 do.
    if (!in_string && (c == '-' || (c >= '0' && c <= '9'))) {
      if (!same_number(number_at(ours, i), number_at(theirs, j))) {
        return false;
      }
      continue;
    }
    if (c != theirs[j]) {
      return false;
    }
    // An escape is stepped over as a pair, so that an escaped quote does not flip `in_string`.
    if (in_string && c == '\\') {
      if (i + 1 >= ours.size() || j + 1 >= theirs.size() || ours[i + 1] != theirs[j + 1]) {
        return false;
      }
      i += 2;
      j += 2;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
    }
    ++i;
    ++j;
  }
  // The loop stops at the end of the shorter text; anything left in the other is a difference.
  return i == ours.size() && j == theirs.size();
}

void require_file_form(std::string_view text) {
  Json parsed;
  try {
    parsed = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    require(false, "a written file is not JSON", text);
  }
  require(text == independent_text(parsed, JsonStyle::file()),
          "a written file is not in the file form", text);
}

}  // namespace halvenor::fuzzing
