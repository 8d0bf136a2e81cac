// On Windows tk_messageBox is the system's MessageBoxW, which Tcl cannot reach. It is a dialog
// window of the UI worker's own thread; while it is up Tk keeps servicing Tcl events, so these
// run on the worker from a timer and find it among the thread's windows.

#include <windows.h>

#include <array>
#include <utility>

#include "platform/windows/wide_text.h"
#include "ui/dialog_driver.h"

namespace halvenor::testing {
namespace {

std::string window_text(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  const int length = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(length > 0 ? length : 0));
  return platform::to_utf8(text);
}

std::wstring class_name(HWND window) {
  std::array<wchar_t, 64> name{};
  const int length = GetClassNameW(window, name.data(), static_cast<int>(name.size()));
  return std::wstring(name.data(), static_cast<std::size_t>(length > 0 ? length : 0));
}

BOOL CALLBACK look_for_box(HWND window, LPARAM found) {
  if (IsWindowVisible(window) && class_name(window) == L"#32770") {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

HWND message_box_of_this_thread() {
  HWND found = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), look_for_box, reinterpret_cast<LPARAM>(&found));
  return found;
}

// The icon is a static control holding one of the system's shared icons.
BOOL CALLBACK look_for_icon(HWND child, LPARAM found) {
  if (class_name(child) == L"Static" &&
      (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
    const LRESULT icon = SendMessageW(child, STM_GETICON, 0, 0);
    if (icon != 0) {
      *reinterpret_cast<HICON*>(found) = reinterpret_cast<HICON>(icon);
      return FALSE;
    }
  }
  return TRUE;
}

std::string icon_name(HWND box) {
  HICON shown = nullptr;
  EnumChildWindows(box, look_for_icon, reinterpret_cast<LPARAM>(&shown));
  if (shown == nullptr) {
    return "";
  }
  const std::array<std::pair<LPCWSTR, const char*>, 4> icons = {{{IDI_INFORMATION, "info"},
                                                                 {IDI_ERROR, "error"},
                                                                 {IDI_QUESTION, "question"},
                                                                 {IDI_WARNING, "warning"}}};
  for (const auto& [resource, name] : icons) {
    if (LoadIconW(nullptr, resource) == shown) {
      return name;
    }
  }
  return "unknown icon";
}

const std::array<std::pair<int, const char*>, 4> kButtons = {
    {{IDOK, "ok"}, {IDYES, "yes"}, {IDNO, "no"}, {IDCANCEL, "cancel"}}};

}  // namespace

std::optional<MessageBoxView> find_message_box(tk::Interpreter&) {
  HWND box = message_box_of_this_thread();
  if (box == nullptr) {
    return std::nullopt;
  }
  MessageBoxView view;
  view.title = window_text(box);
  // The message text is the static control every message box gives the id 0xFFFF.
  if (HWND text = GetDlgItem(box, 0xFFFF); text != nullptr) {
    view.message = window_text(text);
  }
  view.icon = icon_name(box);
  for (const auto& [id, name] : kButtons) {
    HWND button = GetDlgItem(box, id);
    if (button != nullptr && IsWindowVisible(button)) {
      view.buttons.push_back(name);
    }
  }
  return view;
}

void press_message_box_button(tk::Interpreter&, const std::string& button) {
  HWND box = message_box_of_this_thread();
  if (box == nullptr) {
    throw std::runtime_error("no message box to press " + button + " on");
  }
  for (const auto& [id, name] : kButtons) {
    if (button == name) {
      // Posted, as a click would be: the box ends its own modal loop when it reads it.
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(box, id)));
      return;
    }
  }
  throw std::runtime_error("a message box has no button " + button);
}

}  // namespace halvenor::testing
