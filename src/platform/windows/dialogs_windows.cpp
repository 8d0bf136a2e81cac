#include <windows.h>

#include <array>
#include <string_view>

#include "platform/dialogs.h"

namespace halvenor::platform {
namespace {

// The window class of every standard dialog, MessageBoxW's among them.
constexpr wchar_t kDialogClass[] = L"#32770";

BOOL CALLBACK look_for_box(HWND window, LPARAM found) {
  std::array<wchar_t, 16> name{};
  const int length = GetClassNameW(window, name.data(), static_cast<int>(name.size()));
  if (length > 0 &&
      std::wstring_view(name.data(), static_cast<std::size_t>(length)) == kDialogClass &&
      IsWindowVisible(window)) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

bool answer_message_box_no() {
  HWND box = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), look_for_box, reinterpret_cast<LPARAM>(&box));
  if (box == nullptr) {
    return false;
  }
  HWND no = GetDlgItem(box, IDNO);
  if (no == nullptr) {
    return false;
  }
  // Posted, as a click is: the box reads it in its own loop and ends with IDNO.
  return PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED),
                      reinterpret_cast<LPARAM>(no)) != 0;
}

}  // namespace halvenor::platform
