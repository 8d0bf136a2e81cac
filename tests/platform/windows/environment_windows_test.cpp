// What only the Windows environment has to show: the host name as Winsock has it, arguments
// read from the wide command line (which the ANSI argv cannot carry), and local time from the
// system's time zone. What both systems do is in ../environment_test.cpp.

#include <windows.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/this_system.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide_text.h"
#include "support/windows/loopback_sockets.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::test_child_program;

TEST(EnvironmentWindowsTest, HostNameIsWhatWinsockCallsThisMachine) {
  halvenor::testing::Winsock winsock;
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name), 0) << WSAGetLastError();
  EXPECT_EQ(host_name(), std::string(name));
}

TEST(EnvironmentWindowsTest, ProgramArgumentsComeFromTheWideCommandLine) {
  // The ANSI argv cannot carry these; the child reads its arguments through program_arguments
  // and writes them back in hexadecimal.
  const std::string outside_ansi = "\xE5\xAF\x86\xE7\xA0\x81 \xF0\x9F\x8E\xAE \xD0\x96";
  const std::wstring command =
      L"\"" + test_child_program().native() + L"\" args \"" + to_wide(outside_ansi) + L"\" plain";
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE pipe_read = nullptr;
  HANDLE pipe_write = nullptr;
  ASSERT_TRUE(CreatePipe(&pipe_read, &pipe_write, &inheritable, 0));
  Handle read_end(pipe_read);
  Handle write_end(pipe_write);
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end.get();
  PROCESS_INFORMATION started{};
  std::wstring line = command;
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &started));
  const Handle process(started.hProcess);
  const Handle thread(started.hThread);
  write_end.reset();
  std::string output;
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(read_end.get(), buffer, sizeof buffer, &count, nullptr) && count > 0) {
    output.append(buffer, count);
  }
  WaitForSingleObject(process.get(), 30000);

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

TEST(EnvironmentWindowsTest, LocalCalendarTimeFollowsTheSystemTimeZone) {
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
