#include "platform/text_case.h"

#include <windows.h>

#include <limits>

#include "platform/windows/wide_text.h"

namespace halvenor::platform {

std::string lower_case(std::string_view utf8) {
  const std::wstring wide = to_wide(utf8);
  if (wide.empty() || wide.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::string(utf8);
  }
  // The invariant locale without linguistic casing: the same answer on every machine, whatever
  // the user's language (a Turkish "I" still gives "i"). Lower-casing keeps the length in UTF-16
  // units, so the output has room in a buffer of the input's size.
  const int length = static_cast<int>(wide.size());
  std::wstring lower(wide.size(), L'\0');
  const int written = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), length,
                                    lower.data(), length, nullptr, nullptr, 0);
  if (written <= 0) {
    return std::string(utf8);
  }
  lower.resize(static_cast<std::size_t>(written));
  return to_utf8(lower);
}

}  // namespace halvenor::platform
