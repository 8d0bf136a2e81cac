// Chinese lines in a Windows console: the console shows bytes in its own code page, so a line
// written as UTF-8 bytes would show as garbage there. The test starts this test program again in
// a console of its own; that copy prints the lines and reads its console's screen back, before
// any test runs, and ends with what it saw as its exit code.

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console.h"
#include "platform/windows/wide_text.h"
#include "support/windows/win32_test_support.h"

namespace halvenor::platform {
namespace {

// Set in the environment of the copy that prints.
constexpr char kPrinterVariable[] = "HALVENOR_CONSOLE_PRINTER";

const std::vector<std::string> kLines = {"配置文件路径: C:\\Users\\小明\\.halvenor\\config.json",
                                         "配置文件不存在或为空，将使用默认值创建。"};

// The printer's exit codes besides 0 (every line shown as printed): 10 when standard output is
// no console, 20 when the screen cannot be read, 30 + n when line n shows otherwise.
constexpr DWORD kNoConsole = 10;
constexpr DWORD kUnreadable = 20;
constexpr DWORD kShownOtherwise = 30;

DWORD print_and_read_back() {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(output, &mode)) {
    return kNoConsole;
  }
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(output, &info)) {
    return kUnreadable;
  }
  const SHORT first_row = info.dwCursorPosition.Y;
  for (const std::string& line : kLines) {
    print_line(stdout, line);
  }
  for (std::size_t i = 0; i < kLines.size(); ++i) {
    const std::wstring expected = to_wide(kLines[i]);
    // Wide characters may take two cells; a buffer row is read whole and compared by its start.
    std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD read = 0;
    const COORD at{0, static_cast<SHORT>(first_row + static_cast<SHORT>(i))};
    if (!ReadConsoleOutputCharacterW(output, row.data(), static_cast<DWORD>(row.size()), at,
                                     &read)) {
      return kUnreadable;
    }
    row.resize(read);
    // Some consoles repeat a wide character in its second cell; those repeats are not text.
    std::wstring shown;
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0 && row[c] == row[c - 1] && row[c] >= 0x2E80) {
        continue;
      }
      shown.push_back(row[c]);
    }
    if (shown.compare(0, expected.size(), expected) != 0) {
      return kShownOtherwise + static_cast<DWORD>(i);
    }
  }
  return 0;
}

[[maybe_unused]] const bool printer_done = [] {
  if (GetEnvironmentVariableA(kPrinterVariable, nullptr, 0) == 0) {
    return false;
  }
  ExitProcess(static_cast<UINT>(print_and_read_back()));
}();

TEST(ConsoleWindows, ChineseLinesShowAsTheyAreInAConsole) {
  const std::optional<DWORD> code = halvenor::testing::run_copy_in_new_console(kPrinterVariable);
  ASSERT_TRUE(code.has_value()) << "the copy that prints did not start or did not end";
  EXPECT_EQ(*code, 0u);
}

}  // namespace
}  // namespace halvenor::platform
