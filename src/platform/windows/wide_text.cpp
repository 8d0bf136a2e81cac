#include "platform/windows/wide_text.h"

#include <windows.h>

#include <climits>

#include "platform/text_pieces.h"

namespace halvenor::platform {
namespace {

// Win32 counts in int. A UTF-16 unit can grow into three UTF-8 bytes, so pieces stay well below
// the limit for the output as well.
constexpr std::size_t kLargestPiece = INT_MAX / 4;

// Decodes bytes of a code page piece by piece; `cut` says where a piece may end.
template <class Cut>
std::wstring decode(std::string_view bytes, unsigned code_page, std::size_t piece, Cut cut) {
  std::wstring result;
  text_pieces::in_pieces(bytes, piece, cut, [&](std::string_view part) {
    const int length = static_cast<int>(part.size());
    const int needed = MultiByteToWideChar(code_page, 0, part.data(), length, nullptr, 0);
    if (needed > 0) {
      const std::size_t at = result.size();
      result.resize(at + static_cast<std::size_t>(needed));
      MultiByteToWideChar(code_page, 0, part.data(), length, result.data() + at, needed);
    }
  });
  return result;
}

}  // namespace

namespace detail {

std::wstring to_wide(std::string_view utf8, std::size_t piece) {
  return decode(utf8, CP_UTF8, piece, [&](std::size_t start, std::size_t end) {
    return text_pieces::utf8_cut(utf8, start, end);
  });
}

std::string to_utf8(std::wstring_view wide, std::size_t piece) {
  std::string result;
  text_pieces::in_pieces(
      wide, piece,
      [&](std::size_t start, std::size_t end) { return text_pieces::utf16_cut(wide, start, end); },
      [&](std::wstring_view part) {
        const int length = static_cast<int>(part.size());
        const int needed =
            WideCharToMultiByte(CP_UTF8, 0, part.data(), length, nullptr, 0, nullptr, nullptr);
        if (needed > 0) {
          const std::size_t at = result.size();
          result.resize(at + static_cast<std::size_t>(needed));
          WideCharToMultiByte(CP_UTF8, 0, part.data(), length, result.data() + at, needed, nullptr,
                              nullptr);
        }
      });
  return result;
}

std::string ansi_to_utf8(std::string_view bytes, std::size_t piece) {
  const unsigned code_page = GetACP();
  CPINFO info{};
  const bool single_byte = GetCPInfo(code_page, &info) && info.MaxCharSize == 1;
  const std::wstring wide =
      decode(bytes, code_page, piece, [&](std::size_t start, std::size_t end) {
        if (code_page == CP_UTF8) {
          return text_pieces::utf8_cut(bytes, start, end);
        }
        if (single_byte) {
          return end;
        }
        return text_pieces::double_byte_cut(bytes, start, end, [&](unsigned char byte) {
          return IsDBCSLeadByteEx(code_page, byte) != FALSE;
        });
      });
  return detail::to_utf8(wide, piece);
}

std::optional<std::string> utf8_to_ansi(std::string_view utf8, std::size_t piece) {
  // A system that has made UTF-8 its ANSI code page takes the text as it is (and would refuse
  // the flags below for it).
  if (GetACP() == CP_UTF8) {
    return std::string(utf8);
  }
  const std::wstring wide = detail::to_wide(utf8, piece);
  std::string result;
  bool representable = true;
  text_pieces::in_pieces(
      std::wstring_view(wide), piece,
      [&](std::size_t start, std::size_t end) {
        return text_pieces::utf16_cut(std::wstring_view(wide), start, end);
      },
      [&](std::wstring_view part) {
        if (!representable) {
          return;
        }
        // Without WC_NO_BEST_FIT_CHARS a character that has no form becomes a look-alike
        // without a word, and a path would name another file; with it, the default character
        // takes its place and says so.
        const int length = static_cast<int>(part.size());
        BOOL used_default = FALSE;
        const int needed = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, part.data(), length,
                                               nullptr, 0, nullptr, &used_default);
        if (needed <= 0 || used_default) {
          representable = false;
          return;
        }
        const std::size_t at = result.size();
        result.resize(at + static_cast<std::size_t>(needed));
        const int written = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, part.data(), length,
                                                result.data() + at, needed, nullptr, &used_default);
        representable = written == needed && !used_default;
      });
  if (!representable) {
    return std::nullopt;
  }
  return result;
}

}  // namespace detail

std::optional<std::string> utf8_to_ansi(std::string_view utf8) {
  return detail::utf8_to_ansi(utf8, kLargestPiece);
}

std::wstring to_wide(std::string_view utf8) {
  return detail::to_wide(utf8, kLargestPiece);
}

std::string to_utf8(std::wstring_view wide) {
  return detail::to_utf8(wide, kLargestPiece);
}

std::string ansi_to_utf8(std::string_view bytes) {
  return detail::ansi_to_utf8(bytes, kLargestPiece);
}

std::wstring truncated_units(std::wstring_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return std::wstring(text);
  }
  std::size_t end = limit;
  if (end > 0 && text_pieces::is_high_surrogate(text[end - 1])) {
    --end;
  }
  return std::wstring(text.substr(0, end));
}

std::string win32_error_text(unsigned long code) {
  const std::string number = "error " + std::to_string(code);
  std::wstring text;
  // English where the system has it, since these texts go to the log, which is English; else
  // the system's own language.
  for (DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length > 0 && buffer != nullptr) {
      text.assign(buffer, length);
    }
    if (buffer != nullptr) {
      LocalFree(buffer);
    }
    if (!text.empty()) {
      break;
    }
  }
  if (text.empty()) {
    return number;
  }
  // Messages end in a line break, which would split a log line.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return to_utf8(text) + " (" + number + ")";
}

}  // namespace halvenor::platform
