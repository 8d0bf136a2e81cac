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
  // Linguistic casing, because the default (the file system's casing) leaves letters without a
  // lower case that Unicode gives one: "İ" (U+0130), "ẞ" and the title-case digraphs such as "ǅ"
  // stay as they are. The invariant locale keeps out the casing of any one language, so the
  // answer is the same whatever the user's language (a Turkish "I" still gives "i").
  constexpr DWORD kFlags = LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING;
  const int length = static_cast<int>(wide.size());
  const int needed = LCMapStringEx(LOCALE_NAME_INVARIANT, kFlags, wide.data(), length, nullptr, 0,
                                   nullptr, nullptr, 0);
  if (needed <= 0) {
    return std::string(utf8);
  }
  std::wstring lower(static_cast<std::size_t>(needed), L'\0');
  const int written = LCMapStringEx(LOCALE_NAME_INVARIANT, kFlags, wide.data(), length,
                                    lower.data(), needed, nullptr, nullptr, 0);
  if (written <= 0) {
    return std::string(utf8);
  }
  lower.resize(static_cast<std::size_t>(written));
  return to_utf8(lower);
}

}  // namespace halvenor::platform
