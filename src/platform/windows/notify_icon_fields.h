#pragma once

// The text fields of NOTIFYICONDATAW (tooltip, balloon title, balloon text) are fixed-size arrays
// of UTF-16 units; the notifier and the tray icon fill them the same way.

#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/windows/wide_text.h"

namespace halvenor::platform {

// Copies `text` into `field`, cut to fit together with its NUL and never between the two halves
// of a surrogate pair (the shell would show half a character, or refuse the call).
template <std::size_t N>
void copy_to_field(wchar_t (&field)[N], const std::wstring& text) {
  const std::wstring cut = truncated_units(text, N - 1);
  std::copy(cut.begin(), cut.end(), field);
  field[cut.size()] = L'\0';
}

}  // namespace halvenor::platform
