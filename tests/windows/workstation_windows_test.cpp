// The workstation probes against the real user32, kernel32 and wtsapi32 (under Wine in the
// cross build; some answers differ there, as each test says).

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"
#include "windows/win32_test_support.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::has_desktop;
using halvenor::testing::running_under_wine;

TEST(Workstation, LockIsRefusedUnderWine) {
  if (!running_under_wine()) {
    GTEST_SKIP() << "on Windows this would lock the session running the tests";
  }
  // Wine has no lock screen: LockWorkStation fails with ERROR_CALL_NOT_IMPLEMENTED, and lock()
  // must report that the request was not accepted.
  WindowsWorkstation workstation;
  EXPECT_FALSE(workstation.lock());
}

TEST(Workstation, SessionClientNameIsUnknownUnderWineAndEmptyLocally) {
  WindowsWorkstation workstation;
  const auto client = workstation.session_client_name();
  if (running_under_wine()) {
    // Wine's WTSQuerySessionInformationW does not answer for the console session.
    EXPECT_FALSE(client.has_value()) << *client;
  } else if (GetSystemMetrics(SM_REMOTESESSION) == 0) {
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(*client, "");
  }
}

TEST(Workstation, TicksAdvanceAndTheLastInputIsNotInTheFuture) {
  WindowsWorkstation workstation;
  const std::uint32_t first = workstation.tick_count();
  Sleep(100);
  const std::uint32_t second = workstation.tick_count();
  // Differences on the wrapping clock, as the idle check computes them.
  const std::uint32_t passed = second - first;
  EXPECT_GT(passed, 0u);
  EXPECT_LT(passed, 600000u);

  // Wine answers 0 until the session has seen input; either way it is not after now.
  const std::uint32_t last_input = workstation.last_input_tick();
  const std::uint32_t now = workstation.tick_count();
  EXPECT_LT(now - last_input, 0x80000000u) << "last input " << last_input << " after now " << now;
}

TEST(Workstation, InputJustMadeIsTheLastInput) {
  if (!has_desktop()) {
    GTEST_SKIP() << "no X display for Wine (DISPLAY is not set)";
  }
  WindowsWorkstation workstation;
  const std::uint32_t before = workstation.tick_count();
  INPUT nudge{};
  nudge.type = INPUT_MOUSE;
  nudge.mi.dwFlags = MOUSEEVENTF_MOVE;  // a move by 0 pixels: input without a visible effect
  ASSERT_EQ(SendInput(1, &nudge, sizeof nudge), 1u) << win32_error_text(GetLastError());
  // The system takes the input in on its own time; wait (up to 5 s) until it has.
  const auto not_before = [&](std::uint32_t tick) { return tick - before < 0x80000000u; };
  std::uint32_t last_input = workstation.last_input_tick();
  for (int wait = 0; wait < 100 && !not_before(last_input); ++wait) {
    Sleep(50);
    last_input = workstation.last_input_tick();
  }
  const std::uint32_t after = workstation.tick_count();
  EXPECT_TRUE(not_before(last_input)) << "before " << before << ", last input " << last_input;
  EXPECT_LE(last_input - before, after - before)
      << "before " << before << ", last input " << last_input << ", after " << after;
}

TEST(Workstation, PrimaryScreenHasASize) {
  if (!has_desktop()) {
    GTEST_SKIP() << "no X display for Wine (DISPLAY is not set)";
  }
  WindowsWorkstation workstation;
  const Workstation::Size size = workstation.primary_screen_size();
  EXPECT_GT(size.width, 0);
  EXPECT_GT(size.height, 0);
}

// A visible window of a class of our own, brought to the front.
class FrontWindow {
 public:
  explicit FrontWindow(const wchar_t* class_name) : class_name_(class_name) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = class_name;
    RegisterClassExW(&window_class);
    window_ =
        CreateWindowExW(WS_EX_TOPMOST, class_name, L"Halvenor test", WS_POPUP | WS_VISIBLE, 30, 40,
                        320, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (window_ != nullptr) {
      SetForegroundWindow(window_);
      pump();
    }
  }
  ~FrontWindow() {
    if (window_ != nullptr) {
      DestroyWindow(window_);
    }
    UnregisterClassW(class_name_, GetModuleHandleW(nullptr));
  }
  FrontWindow(const FrontWindow&) = delete;
  FrontWindow& operator=(const FrontWindow&) = delete;

  HWND get() const { return window_; }
  static void pump() {
    MSG message;
    for (int round = 0; round < 20; ++round) {
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
      }
      Sleep(10);
    }
  }

 private:
  const wchar_t* class_name_;
  HWND window_ = nullptr;
};

TEST(Workstation, ReadsTheClassAndRectangleOfTheWindowInFront) {
  if (!has_desktop()) {
    GTEST_SKIP() << "no X display for Wine (DISPLAY is not set)";
  }
  FrontWindow window(L"Halvenor\u6D4B\u8BD5Window");
  ASSERT_NE(window.get(), nullptr) << win32_error_text(GetLastError());
  ASSERT_EQ(GetForegroundWindow(), window.get()) << "the test window did not come to the front";

  WindowsWorkstation workstation;
  EXPECT_EQ(workstation.foreground_window_class(), "Halvenor\xE6\xB5\x8B\xE8\xAF\x95Window");
  const auto rect = workstation.foreground_window_rect();
  ASSERT_TRUE(rect.has_value());
  EXPECT_EQ(rect->left, 30);
  EXPECT_EQ(rect->top, 40);
  EXPECT_EQ(rect->right, 350);
  EXPECT_EQ(rect->bottom, 240);
}

}  // namespace
}  // namespace halvenor::platform
