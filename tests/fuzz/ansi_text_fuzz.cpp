// The output of the command-line helpers on Windows (bytes in the system's ANSI code page) on its
// way to UTF-8: ansi_to_utf8 hands Win32 the bytes in pieces, cut where the code page allows,
// then the UTF-16 it got in pieces again. The cuts are the agent's own code (text_pieces.h, the
// same functions the Windows build calls); here stand-in decoders of the three kinds of code page
// take the place of MultiByteToWideChar and WideCharToMultiByte, and the text converted piece by
// piece must come out exactly as the whole converted at once. A cut inside a character would turn
// it into replacement characters (or, in a double-byte code page, shift every character after
// it).
//
// The first byte picks the kind (UTF-8 bytes, double-byte code page, UTF-16 units) and, for a
// double-byte code page, which one's lead bytes; the second the size of the pieces; the rest is
// the text.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/text_pieces.h"

namespace halvenor::fuzzing {
namespace {

namespace pieces = platform::text_pieces;

constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 as Windows decodes it: each maximal part of an ill-formed sequence becomes one U+FFFD
// (the Unicode standard's recommended practice).
std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
      out += static_cast<char32_t>(lead);
      ++pos;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0F;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      out += kReplacement;
      ++pos;
      continue;
    }
    std::size_t taken = 1;
    bool whole = true;
    for (; taken < length; ++taken) {
      if (pos + taken >= text.size()) {
        whole = false;
        break;
      }
      const auto next = static_cast<unsigned char>(text[pos + taken]);
      if (next < low || next > high) {
        whole = false;
        break;
      }
      low = 0x80;
      high = 0xBF;
      value = (value << 6) | (next & 0x3F);
    }
    out += whole ? value : kReplacement;
    pos += taken;
  }
  return out;
}

// The lead bytes of the double-byte code pages Windows uses as ANSI code pages.
bool lead_932(unsigned char byte) {  // Japanese (Shift JIS)
  return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}
bool lead_936(unsigned char byte) {  // Simplified Chinese (GBK); Korean and Traditional alike
  return byte >= 0x81 && byte <= 0xFE;
}
using LeadByte = bool (*)(unsigned char);

// A double-byte code page decoded the way the cut walks it: a lead byte and the byte after it
// are one character, a lead byte at the very end is a broken one.
std::u32string decode_double_byte(std::string_view text, LeadByte is_lead) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (!is_lead(byte)) {
      out += static_cast<char32_t>(byte);
      ++pos;
    } else if (pos + 1 < text.size()) {
      out +=
          static_cast<char32_t>(0x10000 + (byte << 8) + static_cast<unsigned char>(text[pos + 1]));
      pos += 2;
    } else {
      out += kReplacement;
      ++pos;
    }
  }
  return out;
}

// UTF-16 to code points as WideCharToMultiByte takes it: an unpaired surrogate is U+FFFD.
std::u32string decode_utf16(std::u16string_view units) {
  std::u32string out;
  for (std::size_t pos = 0; pos < units.size(); ++pos) {
    const char16_t unit = units[pos];
    if (pieces::is_high_surrogate(unit) && pos + 1 < units.size() && units[pos + 1] >= 0xDC00 &&
        units[pos + 1] <= 0xDFFF) {
      out += 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[pos + 1] - 0xDC00);
      ++pos;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += kReplacement;
    } else {
      out += unit;
    }
  }
  return out;
}

// Converts `text` piece by piece through `decode`, checking that the pieces are what the
// converter may be handed: at most `piece` long, none empty, in order and without a gap.
template <class Unit, class Cut, class Decode>
std::u32string in_pieces(std::basic_string_view<Unit> text, std::size_t piece, Cut cut,
                         Decode decode) {
  std::u32string out;
  std::size_t next = 0;
  pieces::in_pieces(text, piece, cut, [&](std::basic_string_view<Unit> part) {
    require(!part.empty() && part.size() <= piece, "a piece is empty or longer than allowed");
    require(part.data() == text.data() + next, "a piece leaves a gap or goes back");
    next += part.size();
    out += decode(part);
  });
  require(next == text.size(), "the pieces do not cover the text");
  return out;
}

std::string shown(const std::u32string& points) {
  std::string text;
  for (const char32_t point : points) {
    text += std::to_string(static_cast<std::uint32_t>(point)) + " ";
  }
  return text;
}

}  // namespace
}  // namespace halvenor::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor::fuzzing;
  if (size < 2) {
    return 0;
  }
  const std::uint8_t kind = data[0] % 4;
  // Win32 is handed at least four units at a time.
  const std::size_t piece = 4 + data[1] % 29;
  const std::string_view text = as_text(data + 2, size - 2);

  std::u32string whole;
  std::u32string joined;
  if (kind == 0) {
    whole = decode_utf8(text);
    joined = in_pieces(
        text, piece,
        [&](std::size_t start, std::size_t end) { return pieces::utf8_cut(text, start, end); },
        decode_utf8);
  } else if (kind <= 2) {
    const LeadByte is_lead = kind == 1 ? lead_932 : lead_936;
    const auto decode = [&](std::string_view part) { return decode_double_byte(part, is_lead); };
    whole = decode(text);
    joined = in_pieces(
        text, piece,
        [&](std::size_t start, std::size_t end) {
          return pieces::double_byte_cut(text, start, end, is_lead);
        },
        decode);
  } else {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
      units += static_cast<char16_t>(static_cast<unsigned char>(text[i]) |
                                     (static_cast<unsigned char>(text[i + 1]) << 8));
    }
    const std::u16string_view view = units;
    whole = decode_utf16(view);
    joined = in_pieces(
        view, piece,
        [&](std::size_t start, std::size_t end) { return pieces::utf16_cut(view, start, end); },
        decode_utf16);
  }
  if (joined != whole) {
    require(false, "the text converted in pieces differs from the whole converted at once",
            shown(whole) + "/ " + shown(joined));
  }
  return 0;
}
