#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <vector>
#endif

namespace halvenor::testing {

// The variable that names the user's home folder, the one the agent's tools take it from.
#ifdef _WIN32
inline constexpr const char* kHomeVariable = "USERPROFILE";
#else
inline constexpr const char* kHomeVariable = "HOME";
#endif

// Sets (or unsets, with nullopt) an environment variable for the life of the object. Names and
// values are UTF-8.
class EnvOverride {
 public:
  EnvOverride(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(read(name_)) {
    apply(value);
  }
  ~EnvOverride() { apply(old_); }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
#ifdef _WIN32
  // The product reads the process environment block (GetEnvironmentVariableW), which is also
  // what child processes inherit; the C runtime keeps a copy of its own for getenv. Both are
  // changed. _wputenv_s cannot store an empty value (it removes the variable instead), so the
  // process block is always written last, directly.
  static std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) {
      return std::wstring();
    }
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
  }

  static std::string narrow(const std::wstring& text) {
    if (text.empty()) {
      return std::string();
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                          nullptr, nullptr);
    return out;
  }

  static std::optional<std::string> read(const std::string& name) {
    const std::wstring wide_name = wide(name);
    std::vector<wchar_t> buffer(256);
    for (;;) {
      ::SetLastError(ERROR_SUCCESS);
      const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                     static_cast<DWORD>(buffer.size()));
      if (length == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
          return std::nullopt;
        }
        return std::string();
      }
      if (length < buffer.size()) {
        return narrow(std::wstring(buffer.data(), length));
      }
      buffer.resize(length);
    }
  }

  void apply(const std::optional<std::string>& value) {
    const std::wstring wide_name = wide(name_);
    if (value) {
      const std::wstring wide_value = wide(*value);
      ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
      ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
    } else {
      ::_wputenv_s(wide_name.c_str(), L"");
      ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    }
  }
#else
  static std::optional<std::string> read(const std::string& name) {
    if (const char* old = std::getenv(name.c_str())) {
      return std::string(old);
    }
    return std::nullopt;
  }

  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
#endif

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace halvenor::testing
