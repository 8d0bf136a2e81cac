#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <vector>

#include "platform/environment.h"
#include "platform/windows/wide_text.h"

namespace halvenor::platform {

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wide_name = to_wide(name);
  std::vector<wchar_t> buffer(256);
  // The value may change between the size query and the read (another thread setting it), so
  // this repeats until the buffer was big enough.
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                 static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      // 0 is both "not set" and "set to nothing"; only the error code tells them apart.
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
      }
      return std::string();
    }
    if (length < buffer.size()) {
      return to_utf8(std::wstring_view(buffer.data(), length));
    }
    buffer.resize(length);  // the size needed, terminating NUL included
  }
}

std::filesystem::path home_directory() {
  // USERPROFILE wins, as HOME does elsewhere: it is what the user (or a test) chose.
  if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) {
    return std::filesystem::path(to_wide(*profile));
  }
  // The profile folder's known-folder id, written out so that no GUID library is needed.
  static const KNOWNFOLDERID kProfileFolder = {
      0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};
  wchar_t* folder = nullptr;
  std::filesystem::path result;
  if (SUCCEEDED(SHGetKnownFolderPath(kProfileFolder, 0, nullptr, &folder)) && folder != nullptr) {
    result = folder;
  }
  CoTaskMemFree(folder);
  return result;
}

std::string host_name() {
  // The DNS host name is what the machine calls itself on the network (gethostname); the
  // NetBIOS name is the fallback on systems without one.
  for (COMPUTER_NAME_FORMAT format : {ComputerNameDnsHostname, ComputerNameNetBIOS}) {
    DWORD size = 0;
    GetComputerNameExW(format, nullptr, &size);
    if (size == 0) {
      continue;
    }
    std::vector<wchar_t> buffer(size);
    if (GetComputerNameExW(format, buffer.data(), &size) && size > 0) {
      return to_utf8(std::wstring_view(buffer.data(), size));
    }
  }
  return "";
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  // argv holds the arguments in the ANSI code page, which cannot carry every name; the wide
  // command line can.
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    std::vector<std::string> fallback;
    for (int i = 0; i < argc; ++i) {
      fallback.push_back(ansi_to_utf8(argv[i]));
    }
    return fallback;
  }
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    arguments.push_back(to_utf8(wide[i]));
  }
  LocalFree(wide);
  return arguments;
}

std::filesystem::path default_application_directory() {
  return std::filesystem::path(L"C:\\Program Files\\Halvenor");
}

std::filesystem::path executable_path() {
  // Long paths can exceed MAX_PATH; a completely filled buffer may be a cut-off path.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      return {};
    }
    if (length < buffer.size()) {
      return std::filesystem::path(std::wstring(buffer.data(), length));
    }
    if (buffer.size() >= 65536) {
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace halvenor::platform
