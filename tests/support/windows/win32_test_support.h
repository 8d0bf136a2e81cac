// What the Win32 tests share: whether Wine runs them, how a path the build host wrote reaches a
// file, whether there is a desktop.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/windows/wide_text.h"
#include "support/bounded_wait.h"
#include "support/env_override.h"

namespace halvenor::testing {

// Wine answers some calls differently from Windows (LockWorkStation, the session queries); the
// tests say which answer they expect where.
inline bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine's drive Z: is the Unix root, unless someone changed the prefix.
inline std::filesystem::path z_drive_path(const std::string& unix_path) {
  std::wstring windows = L"Z:" + platform::to_wide(unix_path);
  for (wchar_t& c : windows) {
    if (c == L'/') {
      c = L'\\';
    }
  }
  return std::filesystem::path(windows);
}

// The build passes the paths of its programs as the build host wrote them. Under Wine that is a
// Unix path, which Wine maps to a drive path; on Windows it is a Windows path already.
inline std::filesystem::path host_program_path(const std::string& path) {
  if (path.empty() || path.front() != '/' || !running_under_wine()) {
    return std::filesystem::path(platform::to_wide(path));
  }
  using Convert = wchar_t*(CDECL*)(const char*);
  const auto convert = reinterpret_cast<Convert>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (convert != nullptr) {
    if (wchar_t* converted = convert(path.c_str())) {
      std::filesystem::path result(converted);
      HeapFree(GetProcessHeap(), 0, converted);
      return result;
    }
  }
  return z_drive_path(path);
}

// Windows and notification icons need a desktop. Windows always has one; Wine has one only
// with an X display.
inline bool has_desktop() {
  return !running_under_wine() || platform::get_env("DISPLAY").value_or("") != "";
}

// Starts this very test program again in a console of its own, with `variable` set to "1" in its
// environment (the copy looks for it before any test runs and does its part), and waits for it
// within the tests' limit. Its exit code, or nothing when it could not be started or did not end
// in time (it is then ended).
inline std::optional<DWORD> run_copy_in_new_console(const char* variable) {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  if (self.empty()) {
    return std::nullopt;
  }
  std::wstring command_line = L"\"" + self + L"\"";
  PROCESS_INFORMATION process{};
  {
    EnvOverride marked(variable, "1");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &process)) {
      return std::nullopt;
    }
  }
  const DWORD waited =
      WaitForSingleObject(process.hProcess, static_cast<DWORD>(kWaitLimit.count()));
  if (waited == WAIT_TIMEOUT) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (waited == WAIT_TIMEOUT) {
    return std::nullopt;
  }
  return code;
}

}  // namespace halvenor::testing
