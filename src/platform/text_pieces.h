#pragma once

// Long text goes through a converter that takes a bounded length at a time (Win32's conversions
// count in int) in pieces cut only between characters, so that each piece converts to exactly
// what its part of the whole would. Where a piece may end depends on the encoding alone, so these
// are plain functions over bytes and units; the Windows conversions hand the pieces to Win32.

#include <cstddef>
#include <string_view>

namespace halvenor::platform::text_pieces {

inline bool is_utf8_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

template <class Unit>
bool is_high_surrogate(Unit unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

// The end of a UTF-8 piece that would otherwise end at `end` (start < end < size): moved back to
// the lead byte of a character it would split. A valid character has at most three continuation
// bytes, so four in a row mean no character spans the cut.
inline std::size_t utf8_cut(std::string_view text, std::size_t start, std::size_t end) {
  for (std::size_t back = 0; back < 4 && end - back > start; ++back) {
    if (!is_utf8_continuation(text[end - back])) {
      return end - back;
    }
  }
  return end;
}

// The end of a UTF-16 piece: never between the two halves of a surrogate pair.
template <class Unit>
std::size_t utf16_cut(std::basic_string_view<Unit> text, std::size_t start, std::size_t end) {
  return end - 1 > start && is_high_surrogate(text[end - 1]) ? end - 1 : end;
}

// In a double-byte code page only a walk from a known character start finds the boundaries: a
// lead byte (as `is_lead_byte` says) takes the byte after it along.
template <class IsLeadByte>
std::size_t double_byte_cut(std::string_view text, std::size_t start, std::size_t end,
                            IsLeadByte is_lead_byte) {
  std::size_t position = start;
  while (position < end) {
    const std::size_t step = is_lead_byte(static_cast<unsigned char>(text[position])) ? 2 : 1;
    if (position + step > end) {
      break;
    }
    position += step;
  }
  return position > start ? position : end;
}

// Hands `text` to `convert` in pieces of at most `piece` units, in order and without a gap;
// `cut(start, end)` moves the end of a piece that is not the last one back to a boundary.
template <class Unit, class Cut, class Convert>
void in_pieces(std::basic_string_view<Unit> text, std::size_t piece, Cut cut, Convert convert) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.size() - start > piece ? cut(start, start + piece) : text.size();
    convert(text.substr(start, end - start));
    start = end;
  }
}

}  // namespace halvenor::platform::text_pieces
