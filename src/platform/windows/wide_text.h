#pragma once

// Text inside the program is UTF-8; Win32 takes and gives UTF-16. These conversions sit at that
// boundary and nowhere else, together with the texts of Win32 error codes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvenor::platform {

// Invalid UTF-8 bytes become U+FFFD instead of failing: text from files and the network is
// passed on, never dropped.
std::wstring to_wide(std::string_view utf8);
// Unpaired surrogates (possible in Windows names) become U+FFFD.
std::string to_utf8(std::wstring_view wide);
// Bytes in the system's ANSI code page, which console programs use for their output, as UTF-8.
std::string ansi_to_utf8(std::string_view bytes);
// UTF-8 text (valid: check it first) as bytes of the system's ANSI code page; nothing when a
// character has no form there. Never a look-alike: "ā" does not become "a", nor "∞" "8".
std::optional<std::string> utf8_to_ansi(std::string_view utf8);

// At most `limit` UTF-16 units of `text`, never ending in half a surrogate pair; for the
// fixed-size text fields of Win32 structures (leave room for the terminating NUL yourself).
std::wstring truncated_units(std::wstring_view text, std::size_t limit);

// The system's text for a Win32 error code followed by the code itself, for example
// "Access is denied. (error 5)"; just "error 5" when the system has no text for it.
std::string win32_error_text(unsigned long code);

// The conversions hand Win32 at most `piece` units at a time (its lengths are int), cutting
// only between characters; `piece` must be at least 4. Exposed so that tests can force small
// pieces.
namespace detail {
std::wstring to_wide(std::string_view utf8, std::size_t piece);
std::string to_utf8(std::wstring_view wide, std::size_t piece);
std::string ansi_to_utf8(std::string_view bytes, std::size_t piece);
std::optional<std::string> utf8_to_ansi(std::string_view utf8, std::size_t piece);
}  // namespace detail

}  // namespace halvenor::platform
