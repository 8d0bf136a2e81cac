#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/windows/wide_text.h"

namespace halvenor::platform {
namespace {

// The console behind `stream`, or nothing when the stream goes to a file, a pipe or nowhere.
HANDLE console_of(std::FILE* stream) {
  const int descriptor = _fileno(stream);
  if (descriptor < 0) {
    return nullptr;
  }
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr || !GetConsoleMode(handle, &mode)) {
    return nullptr;
  }
  return handle;
}

}  // namespace

void print_line(std::FILE* stream, std::string_view utf8_line) {
  if (HANDLE console = console_of(stream)) {
    // What the C runtime holds for the stream goes first, so that the lines keep their order.
    std::fflush(stream);
    const std::wstring wide = to_wide(utf8_line) + L"\r\n";
    const wchar_t* rest = wide.data();
    std::size_t left = wide.size();
    while (left > 0) {
      // A bounded piece at a time, never ending between the two halves of a surrogate pair.
      DWORD piece = static_cast<DWORD>(left < 8192 ? left : 8192);
      if (piece == 8192 && IS_HIGH_SURROGATE(rest[piece - 1])) {
        --piece;
      }
      DWORD written = 0;
      if (!WriteConsoleW(console, rest, piece, &written, nullptr) || written == 0) {
        break;
      }
      rest += written;
      left -= written;
    }
    return;
  }
  std::string line(utf8_line);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace halvenor::platform
