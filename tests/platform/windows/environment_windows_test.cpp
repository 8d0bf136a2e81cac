// The environment as the Windows build reads it: variables, home, host name, own path, command
// line and local time.

#include <windows.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/this_system.h"
#include "platform/windows/wide_text.h"
#include "support/windows/loopback_sockets.h"
#include "support/windows/win32_test_support.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::EnvOverride;
using halvenor::testing::test_child_program;

TEST(Environment, VariablesReadAsUtf8AndUnsetDiffersFromEmpty) {
  const std::string name = "HALVENOR_TEST_" + std::to_string(GetCurrentProcessId());
  struct Case {
    const char* what;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"unset", std::nullopt},
      {"set but empty", std::string()},
      {"plain", std::string("C:\\Users\\kid\\.halvenor")},
      {"outside ASCII", std::string("Zo\xC3\xAB \xE5\xAF\x86\xE7\xA0\x81 \xF0\x9F\x8E\xAE")},
      // Longer than the first buffer, so that reading it needs a second call.
      {"long", std::string(5000, 'x') + "\xE2\x9C\x93"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EnvOverride variable(name, c.value);
    EXPECT_EQ(get_env(name), c.value);
  }
}

TEST(Environment, HomeIsUserProfileElseTheProfileFolder) {
  const std::string chosen = "C:\\Users\\Zo\xC3\xAB";
  {
    EnvOverride profile("USERPROFILE", chosen);
    EXPECT_EQ(to_utf8(home_directory().native()), chosen);
  }
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(std::string()), std::optional<std::string>(std::nullopt)}) {
    EnvOverride profile("USERPROFILE", value);
    const std::filesystem::path home = home_directory();
    EXPECT_FALSE(home.empty());
    EXPECT_TRUE(home.is_absolute()) << to_utf8(home.native());
    EXPECT_TRUE(std::filesystem::is_directory(home)) << to_utf8(home.native());
  }
}

TEST(Environment, HostNameIsWhatWinsockCallsThisMachine) {
  halvenor::testing::Winsock winsock;
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name), 0) << WSAGetLastError();
  EXPECT_EQ(host_name(), std::string(name));
}

TEST(Environment, ExecutablePathIsThisTestProgram) {
  const std::filesystem::path path = executable_path();
  EXPECT_TRUE(path.is_absolute()) << to_utf8(path.native());
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << to_utf8(path.native());
  // The same file as the module this code runs in, whichever way the path is spelled.
  wchar_t module[MAX_PATH * 4] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, module, MAX_PATH * 4), 0u);
  EXPECT_TRUE(std::filesystem::equivalent(path, std::filesystem::path(module)));
}

TEST(Environment, ProgramArgumentsComeFromTheWideCommandLine) {
  // The ANSI argv cannot carry these; the child reads its arguments through program_arguments
  // and writes them back in hexadecimal.
  const std::string outside_ansi = "\xE5\xAF\x86\xE7\xA0\x81 \xF0\x9F\x8E\xAE \xD0\x96";
  const std::wstring command =
      L"\"" + test_child_program().native() + L"\" args \"" + to_wide(outside_ansi) + L"\" plain";
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  PROCESS_INFORMATION started{};
  std::wstring line = command;
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &started));
  CloseHandle(write_end);
  std::string output;
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &count, nullptr) && count > 0) {
    output.append(buffer, count);
  }
  WaitForSingleObject(started.hProcess, 30000);
  CloseHandle(started.hProcess);
  CloseHandle(started.hThread);
  CloseHandle(read_end);

  std::string expected;
  for (const std::string& argument : {outside_ansi, std::string("plain")}) {
    static const char digits[] = "0123456789abcdef";
    for (unsigned char byte : argument) {
      expected += digits[byte >> 4];
      expected += digits[byte & 0x0F];
    }
    expected += "\n";
  }
  EXPECT_EQ(output, expected);
}

TEST(Environment, LocalCalendarTimeFollowsTheSystemTimeZone) {
  // SystemTimeToTzSpecificLocalTime applies the system's zone without the C runtime.
  for (std::time_t moment : {std::time_t{0}, std::time_t{1704067200} /* 2024-01-01 winter */,
                             std::time_t{1719835200} /* 2024-07-01 12:00 summer */,
                             std::time_t{1735689599} /* 2024-12-31 23:59:59 */}) {
    SCOPED_TRACE(moment);
    const std::tm local = local_calendar_time(moment);
    const ULONGLONG ticks = (static_cast<ULONGLONG>(moment) + 11644473600ULL) * 10000000ULL;
    FILETIME utc_file{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{};
    SYSTEMTIME expected{};
    ASSERT_TRUE(FileTimeToSystemTime(&utc_file, &utc));
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &expected));
    EXPECT_EQ(local.tm_year + 1900, expected.wYear);
    EXPECT_EQ(local.tm_mon + 1, expected.wMonth);
    EXPECT_EQ(local.tm_mday, expected.wDay);
    EXPECT_EQ(local.tm_hour, expected.wHour);
    EXPECT_EQ(local.tm_min, expected.wMinute);
    EXPECT_EQ(local.tm_sec, expected.wSecond);
  }
}

}  // namespace
}  // namespace halvenor::platform
