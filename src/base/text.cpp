/*
 * Text helpers for trimming, line ends, paths, UTF-8 and readable log output. The decoder that
 * reads one code point and moves the position is the centre: validation, shortening and both
 * escaping functions loop over it. It moves forward even on bad input, which is what ends those
 * loops. The escaping functions first shorten the text at a character boundary, then escape what
 * is left and append a note with the original size.
 */
#include "base/text.h"

#include <cstdio>

namespace halvenor {

namespace {
constexpr std::string_view kBlanks = " \t\n\r\f\v";
}

// The result points into the caller's text and must not outlive it; text of blanks alone gives an
// empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::string_view without_utf8_bom(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  return text.starts_with(kBom) ? text.substr(kBom.size()) : text;
}

std::string to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both "\r\n" and a lone "\r" become one "\n": "a\r\nb\rc" turns into "a\nb\nc".
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::filesystem::path path_from_utf8(std::string_view utf8) {
  // The char8_t string tells the path class that the bytes are UTF-8; plain char would be read in
  // the platform's own narrow encoding.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The position must lie inside the text. A malformed sequence yields U+FFFD and advances by one
// byte only, so decoding resumes at the very next byte and no valid character after it is
// swallowed.
char32_t next_code_point(std::string_view utf8, std::size_t& pos) {
  constexpr char32_t kReplacement = 0xFFFD;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  // The sequence is cut off by the end of the text; checking now keeps the loop below within
  // bounds.
  if (pos + length > utf8.size()) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  // The minimum rejects overlong forms, such as C0 80 for zero; surrogates and values above
  // U+10FFFF are not characters either.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += length;
  return value;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    if (next_code_point(bytes, pos) == 0xFFFD) {
      // A genuine U+FFFD is three bytes long; a replacement for a bad byte advances by one.
      if (pos - start != 3) {
        return false;
      }
    }
  }
  return true;
}

// Does no range check: surrogates and values above U+10FFFF would be encoded as they stand. Values
// from next_code_point are never of that kind.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// How many bytes of the text to keep so that at most `limit` bytes remain and no character is
// cut in half.
std::size_t kept_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return text.size();
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    next_code_point(text, next);
    // With a limit of 4, "ab" followed by a three-byte character stops at 2, because the next end
    // would be 5.
    if (next > limit) {
      break;
    }
    pos = next;
  }
  return pos;
}

std::string cut_note(std::string_view text, std::size_t kept) {
  return kept < text.size() ? "... (" + std::to_string(text.size()) + " bytes)" : "";
}

}  // namespace

// The limit counts input bytes; quotes, escapes and the size note come on top. A malformed byte
// appears as U+FFFD here, whereas log_excerpt shows its number.
std::string quoted_literal(std::string_view whole, std::size_t limit) {
  const bool has_single = whole.find('\'') != std::string_view::npos;
  const bool has_double = whole.find('"') != std::string_view::npos;
  // Double quotes are used only when they save escaping: it's becomes "it's", but text with both
  // kinds is put in single quotes with its single quotes escaped. The whole text decides, even a
  // part that is cut off.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  const std::string_view text = whole.substr(0, kept_bytes(whole, limit));
  std::string out(1, quote);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (append_backslash_escape(out, cp)) {
      continue;
    }
    if (cp == static_cast<char32_t>(quote)) {
      out.push_back('\\');
      out.push_back(quote);
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(cp));
      out += buffer;
    } else {
      append_utf8(out, cp);
    }
  }
  out.push_back(quote);
  return out + cut_note(whole, text.size());
}

// Holds the escapes common to JSON strings and quoted literals; on false nothing was appended and
// the caller must write the character, quotes included.
bool append_backslash_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      return false;
  }
}

// Keeps the excerpt on one log line. Backslashes are copied unchanged, so the result is for
// reading and cannot be unescaped reliably.
std::string log_excerpt(std::string_view whole, std::size_t limit) {
  const std::string_view text = whole.substr(0, kept_bytes(whole, limit));
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) ||
               (cp == 0xFFFD && pos - start == 1)) {
      // Control characters, and bytes that are not UTF-8, by their number.
      char buffer[8];
      // For a malformed byte the code point is only the replacement, so the number comes from the
      // text itself: byte FF shows as \xff.
      const unsigned value =
          cp == 0xFFFD ? static_cast<unsigned char>(text[start]) : static_cast<unsigned>(cp);
      std::snprintf(buffer, sizeof buffer, "\\x%02x", value);
      out += buffer;
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out + cut_note(whole, text.size());
}

}  // namespace halvenor
