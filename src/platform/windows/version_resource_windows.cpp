#include <windows.h>

#include <cwchar>
#include <vector>

#include "platform/environment.h"
#include "platform/version_resource.h"
#include "platform/windows/wide_text.h"

namespace halvenor::platform {

std::string own_file_version() {
  const std::filesystem::path executable = executable_path();
  if (executable.empty()) {
    return "";
  }
  const DWORD size = GetFileVersionInfoSizeW(executable.c_str(), nullptr);
  if (size == 0) {
    return "";
  }
  std::vector<unsigned char> buffer(size);
  if (!GetFileVersionInfoW(executable.c_str(), 0, size, buffer.data())) {
    return "";
  }
  // Only the string table of language 0804 (Chinese, PRC) in code page 04B0 (UTF-16) counts:
  // that is where the build writes the version.
  void* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(buffer.data(), L"\\StringFileInfo\\080404b0\\FileVersion", &value, &length) ||
      value == nullptr) {
    return "";
  }
  // NUL-terminated; never read past the end of the version data whatever the data says.
  const auto* text = static_cast<const wchar_t*>(value);
  const auto* end = reinterpret_cast<const wchar_t*>(buffer.data() + buffer.size());
  if (text < reinterpret_cast<const wchar_t*>(buffer.data()) || text >= end) {
    return "";
  }
  return to_utf8(std::wstring_view(text, wcsnlen(text, static_cast<std::size_t>(end - text))));
}

}  // namespace halvenor::platform
