#include <windows.h>
// After windows.h, which it builds on.
#include <winnetwk.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"

namespace halvenor::platform {
namespace {

bool is_drive_letter(char letter) {
  return (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
}

// A character that is no drive letter, as a failure text shows it.
std::string shown(char character) {
  if (character > ' ' && character < 0x7F) {
    return std::string("'") + character + "'";
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "byte 0x%02X", static_cast<unsigned char>(character));
  return hex;
}

// The system's reason for a failed connection. ERROR_EXTENDED_ERROR says that the network
// provider keeps its own code and text, which are asked of it.
std::string connection_failure_text(DWORD error) {
  if (error != ERROR_EXTENDED_ERROR) {
    return win32_error_text(error);
  }
  DWORD provider_error = 0;
  wchar_t description[512] = {};
  wchar_t provider[256] = {};
  if (WNetGetLastErrorW(&provider_error, description, 512, provider, 256) != NO_ERROR) {
    return win32_error_text(error);
  }
  std::wstring text(description);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return to_utf8(provider) + ": " + to_utf8(text) + " (error " + std::to_string(provider_error) +
         ")";
}

}  // namespace

Result<std::string> WindowsNetworkShares::mapped_drive_remote_path(char letter) {
  using R = Result<std::string>;
  // Checked before the registry is asked: "Network\1" or "Network\[" is a key that anyone may
  // create, and no drive.
  if (!is_drive_letter(letter)) {
    return R::failure("not a drive letter: " + shown(letter));
  }
  const char upper = letter >= 'a' ? static_cast<char>(letter - 'a' + 'A') : letter;
  const std::wstring key = std::wstring(L"Network\\") + static_cast<wchar_t>(upper);
  const std::string where = std::string("HKEY_CURRENT_USER\\Network\\") + upper + " RemotePath";
  // Both string types; an expandable one as it stands (NOEXPAND), since the value is the
  // mapping's own text.
  constexpr DWORD kFlags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  std::vector<wchar_t> buffer(MAX_PATH);
  DWORD size = 0;
  LSTATUS status = ERROR_MORE_DATA;
  // The value may grow between the call that says its size and the one that reads it.
  for (int attempt = 0; attempt < 4 && status == ERROR_MORE_DATA; ++attempt) {
    size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    status = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"RemotePath", kFlags, nullptr,
                          buffer.data(), &size);
    if (status == ERROR_MORE_DATA) {
      buffer.resize(size / sizeof(wchar_t) + 1);
    }
  }
  if (status != ERROR_SUCCESS) {
    return R::failure("cannot read " + where + ": " + win32_error_text(static_cast<DWORD>(status)));
  }
  std::wstring_view value(buffer.data(), size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') {
    value.remove_suffix(1);
  }
  return R::success(to_utf8(value));
}

Result<void> WindowsNetworkShares::connect(const std::string& unc,
                                           const std::optional<ShareLogin>& login) {
  const std::optional<std::string> share = unc_share_of(unc);
  if (!share) {
    return Result<void>::failure("cannot connect " + unc +
                                 ": not a network folder of the form \\\\host\\share");
  }
  // The share itself: WNetAddConnection2W takes no folder inside it.
  std::wstring remote = to_wide(*share);
  NETRESOURCEW resource{};
  resource.dwType = RESOURCETYPE_DISK;
  resource.lpRemoteName = remote.data();
  DWORD error = NO_ERROR;
  std::string as_whom;
  if (login) {
    const std::wstring user = to_wide(login->username);
    std::wstring password = to_wide(login->password);
    // CONNECT_UPDATE_PROFILE: remembered, so that the next logon connects again with this login.
    error = WNetAddConnection2W(&resource, password.c_str(), user.empty() ? nullptr : user.c_str(),
                                CONNECT_UPDATE_PROFILE);
    SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
    as_whom = " as " + login->username;
  } else {
    // No user name and no password: the session's own credentials.
    error = WNetAddConnection2W(&resource, nullptr, nullptr, 0);
  }
  if (error != NO_ERROR) {
    return Result<void>::failure("cannot connect " + *share + as_whom + ": " +
                                 connection_failure_text(error));
  }
  return Result<void>::success();
}

}  // namespace halvenor::platform
