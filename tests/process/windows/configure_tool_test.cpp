// The configuration tool started as the administrator would, `halvenor-agent --configure`: it
// opens the administrator settings on the user's file and ends with exit code 0 once the window
// is closed, having written nothing.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/text.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide_text.h"
#include "support/bounded_wait.h"
#include "support/env_override.h"
#include "support/temp_dir.h"
#include "support/windows/win32_test_support.h"

namespace halvenor::testing {
namespace {

namespace fs = std::filesystem;

struct WindowSearch {
  DWORD process_id;
  std::wstring title;
  HWND found = nullptr;
};

// The tool's own window: other test programs running beside this one show settings windows of
// the same title on the same desktop.
BOOL CALLBACK look_for_window(HWND window, LPARAM search_pointer) {
  auto* search = reinterpret_cast<WindowSearch*>(search_pointer);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != search->process_id) {
    return TRUE;
  }
  std::wstring title(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  title.resize(static_cast<std::size_t>(
      std::max(0, GetWindowTextW(window, title.data(), static_cast<int>(title.size())))));
  if (title == search->title) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

TEST(ConfigureTool, OpensTheAdministratorSettingsAndExitsZeroWhenClosed) {
  if (!has_desktop()) {
    GTEST_SKIP() << "the settings window needs a desktop";
  }
  TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home);
  EnvOverride profile("USERPROFILE", path_to_utf8(home));
  EnvOverride application("HALVENOR_APP_DIR", path_to_utf8(dir / "app"));

  std::wstring command =
      L"\"" + host_program_path(HALVENOR_AGENT_PATH).native() + L"\" --configure";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &startup, &started))
      << platform::win32_error_text(GetLastError());
  const platform::Handle thread(started.hThread);
  const platform::Handle process(started.hProcess);
  struct EndIfLeft {
    HANDLE process;
    ~EndIfLeft() {
      if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 10000);
      }
    }
  } end_if_left{process.get()};

  WindowSearch search{started.dwProcessId, platform::to_wide("Halvenor 管理员设置")};
  ASSERT_TRUE(wait_until(
      [&] {
        EnumWindows(look_for_window, reinterpret_cast<LPARAM>(&search));
        return search.found != nullptr;
      },
      std::chrono::seconds(60)))
      << "the settings window never appeared";
  HWND window = search.found;
  // What the window's close button sends.
  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
  DWORD exit_code = 99;
  ASSERT_TRUE(GetExitCodeProcess(process.get(), &exit_code));
  EXPECT_EQ(exit_code, 0u);
  EXPECT_FALSE(fs::exists(home / ".halvenor" / "config.json"));
}

}  // namespace
}  // namespace halvenor::testing
