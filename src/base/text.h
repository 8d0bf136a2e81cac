#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvenor {

// White space as the agent's inputs use it (ASCII blanks, tabs and line ends).
std::string_view trim(std::string_view text);
// Header-only, so that the platform layer can use it too.
inline std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The text after a UTF-8 byte order mark, when it starts with one (Notepad writes one at the
// start of a file it saves as UTF-8); the text itself otherwise.
std::string_view without_utf8_bom(std::string_view text);

// Line ends as the readers of tool output and files take them: CR LF and a lone CR become LF.
std::string to_lf(std::string_view text);

// Paths travel as UTF-8 text inside the program.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

bool is_valid_utf8(std::string_view bytes);

// Decodes one code point at `pos` and advances `pos`. Invalid bytes decode as U+FFFD, one byte at
// a time, so that any byte string can be written out.
char32_t next_code_point(std::string_view utf8, std::size_t& pos);

// Appends the backslash form that JSON and the log's quoted texts share (backslash, then "\\",
// "n", "r" or "t") for a backslash, line feed, carriage return or tab; false, and nothing
// appended, for any other character.
bool append_backslash_escape(std::string& out, char32_t cp);
void append_utf8(std::string& out, char32_t code_point);

// Outside text (a file a child can edit, a backend answer, a tool's output) goes into a log
// line cut after this many bytes, never inside a character, with the whole length named after
// the cut: "... (5000 bytes)".
inline constexpr std::size_t LOG_EXCERPT_LIMIT = 200;

// A text written as a quoted literal for log lines: single quotes (double quotes when the text
// holds a single quote and no double quote), backslash escapes for control characters and
// the quote, printable non-ASCII as it is; cut as described above when longer than `limit`.
std::string quoted_literal(std::string_view text, std::size_t limit = LOG_EXCERPT_LIMIT);

// Outside text as it may appear unquoted in a log line: control characters (and bytes that are
// not UTF-8) escaped as in quoted_literal, so that it cannot start a line of its own, and cut as
// described above. Short printable text comes back unchanged.
std::string log_excerpt(std::string_view text, std::size_t limit = LOG_EXCERPT_LIMIT);

}  // namespace halvenor
