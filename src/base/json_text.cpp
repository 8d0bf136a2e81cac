/*
 * Writes JSON values as text in the requested style and parses text back under strict limits.
 * Writing walks the value recursively, appending to one string, and passes keys and strings
 * through the same escaping. Parsing checks the raw text first (byte-order mark, UTF-8, nesting
 * depth) and hands it to the JSON library only then, turning the library's exceptions into failed
 * results. The depth limit also bounds the recursion when a parsed value is written out later.
 */
#include "base/json_text.h"

#include <cstdio>

#include "base/number.h"
#include "base/text.h"

namespace halvenor {

namespace {

void append_escape(std::string& out, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", value);
  out += buffer;
}

void write_string(std::string& out, std::string_view text, bool ascii_only) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (append_backslash_escape(out, cp)) {
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    // Control characters must be escaped in every style; ASCII-only output also escapes DEL
    // (0x7F).
    if (cp < 0x20 || (ascii_only && cp >= 0x7F)) {
      if (cp > 0xFFFF) {
        const char32_t v = cp - 0x10000;
        append_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
        append_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
      } else {
        append_escape(out, static_cast<unsigned>(cp));
      }
    } else {
      append_utf8(out, cp);
    }
  }
  out.push_back('"');
}

void write_value(std::string& out, const Json& value, JsonStyle style, int depth) {
  // Call only when indenting: with indent -1 the product would be negative and turn into a huge
  // size.
  const auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(style.indent * level), ' ');
  };
  const bool indented = style.indent >= 0;
  // Indented output puts a line break after the comma, so a space there would trail at the line
  // end.
  const char* item_separator = indented ? "," : ", ";

  switch (value.type()) {
    case Json::value_t::object: {
      // Empty containers stay on one line even in the indented style.
      if (value.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) {
          out += item_separator;
        }
        first = false;
        if (indented) {
          newline(depth + 1);
        }
        write_string(out, key, style.ascii_only);
        out += ": ";
        write_value(out, item, style, depth + 1);
      }
      if (indented) {
        newline(depth);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) {
          out += item_separator;
        }
        first = false;
        if (indented) {
          newline(depth + 1);
        }
        write_value(out, item, style, depth + 1);
      }
      if (indented) {
        newline(depth);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>(), style.ascii_only);
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    // Kept apart from the signed case so that values above the signed 64-bit maximum keep their
    // digits.
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += format_real(value.get<double>());
      return;
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
      out += "null";
      return;
  }
}

}  // namespace

std::string to_json_text(const Json& value, JsonStyle style) {
  std::string out;
  write_value(out, value, style, 0);
  return out;
}

// Strings count by length alone, so "false" and "0" are true; null and the remaining kinds fall
// through to false.
bool json_truth_value(const Json& value) {
  if (value.is_boolean())
    return value.get<bool>();
  if (value.is_number())
    return value.get<double>() != 0.0;
  if (value.is_string())
    return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object())
    return !value.empty();
  return false;
}

namespace {

// Whether lists and objects nest deeper than `limit` anywhere in the text, brackets inside
// strings not counted. One pass, no recursion: the text is not trusted yet.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote among them
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 64, the 64th open bracket passes and the 65th ends the scan.
      if (++depth > limit) {
        return true;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth check above keeps a stray closing bracket from wrapping the unsigned counter;
      // mismatched brackets are left for the parser to report.
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<Json> parse_json_text(std::string_view text) {
  // The mark is itself valid UTF-8, so the next check would let it through.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Result<Json>::failure("the file begins with a UTF-8 byte-order mark");
  }
  if (!is_valid_utf8(text)) {
    return Result<Json>::failure("the file is not valid UTF-8");
  }
  // Must come before the parse, so that a deeply nested text is refused before a value is built
  // from it.
  if (nests_deeper_than(text, MAX_JSON_DEPTH)) {
    return Result<Json>::failure("the JSON nests deeper than " + std::to_string(MAX_JSON_DEPTH) +
                                 " levels");
  }
  try {
    return Result<Json>::success(Json::parse(text));
  } catch (const nlohmann::json::exception& e) {
    // The parser quotes what it read last, which may be a long stretch of the input.
    return Result<Json>::failure(log_excerpt(e.what()));
  }
}

}  // namespace halvenor
