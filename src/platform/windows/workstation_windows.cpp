#include <windows.h>

#include <wtsapi32.h>

#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"

namespace halvenor::platform {

bool WindowsWorkstation::lock() {
  return LockWorkStation() != 0;
}

namespace {

// Class name of one window; "" when the query fails.
std::string class_of(HWND window) {
  wchar_t name[256] = {};
  const int length = GetClassNameW(window, name, 256);
  if (length <= 0) {
    return "";
  }
  return to_utf8(std::wstring_view(name, static_cast<std::size_t>(length)));
}

}  // namespace

std::string WindowsWorkstation::foreground_window_class() {
  HWND window = GetForegroundWindow();
  return window == nullptr ? "" : class_of(window);
}

std::uint32_t WindowsWorkstation::last_input_tick() {
  LASTINPUTINFO info{};
  info.cbSize = sizeof info;
  if (!GetLastInputInfo(&info)) {
    return 0;
  }
  return info.dwTime;
}

std::uint32_t WindowsWorkstation::tick_count() {
  // The 32-bit tick on purpose: the last-input tick is on this same wrapping clock.
  return GetTickCount();
}

std::optional<Workstation::ForegroundWindow> WindowsWorkstation::foreground_window() {
  // One handle for both questions: a second GetForegroundWindow could name another window.
  HWND window = GetForegroundWindow();
  if (window == nullptr) {
    return std::nullopt;
  }
  ForegroundWindow front{class_of(window), std::nullopt};
  RECT rect{};
  if (GetWindowRect(window, &rect)) {
    front.rect = Rect{rect.left, rect.top, rect.right, rect.bottom};
  }
  return front;
}

Workstation::Size WindowsWorkstation::primary_screen_size() {
  return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

std::optional<std::string> WindowsWorkstation::session_client_name() {
  wchar_t* buffer = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSClientName,
                                   &buffer, &bytes)) {
    return std::nullopt;
  }
  std::string name;
  if (buffer != nullptr) {
    // NUL-terminated, but never read past the bytes the call says it gave.
    const std::size_t units = bytes / sizeof(wchar_t);
    name = to_utf8(std::wstring_view(buffer, wcsnlen(buffer, units)));
    WTSFreeMemory(buffer);
  }
  return name;
}

}  // namespace halvenor::platform
