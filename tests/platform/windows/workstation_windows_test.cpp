// The workstation probes against the real user32, kernel32 and wtsapi32 (under Wine in the
// cross build; some answers differ there, as each test says).

#include <windows.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"
#include "support/windows/win32_test_support.h"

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

// A visible window of a class of our own.
class TestWindow {
 public:
  TestWindow(const wchar_t* class_name, const Workstation::Rect& rect) : class_name_(class_name) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = class_name;
    RegisterClassExW(&window_class);
    window_ = CreateWindowExW(WS_EX_TOPMOST, class_name, L"Halvenor test", WS_POPUP | WS_VISIBLE,
                              static_cast<int>(rect.left), static_cast<int>(rect.top),
                              static_cast<int>(rect.right - rect.left),
                              static_cast<int>(rect.bottom - rect.top), nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    pump();
  }
  ~TestWindow() {
    if (window_ != nullptr) {
      DestroyWindow(window_);
    }
    UnregisterClassW(class_name_, GetModuleHandleW(nullptr));
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  HWND get() const { return window_; }

  // Brings the window to the front and waits (up to 5 s) until the system says it is there.
  bool bring_to_front() const {
    for (int attempt = 0; attempt < 50; ++attempt) {
      SetForegroundWindow(window_);
      pump();
      if (GetForegroundWindow() == window_) {
        return true;
      }
      Sleep(100);
    }
    return false;
  }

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

std::string text_of(const Workstation::Rect& rect) {
  std::ostringstream text;
  text << "(" << rect.left << ", " << rect.top << ")-(" << rect.right << ", " << rect.bottom << ")";
  return text.str();
}

TEST(Workstation, ClassAndRectangleBelongToTheWindowInFront) {
  if (!has_desktop()) {
    GTEST_SKIP() << "no X display for Wine (DISPLAY is not set)";
  }
  // Two windows that differ in both answers: a probe that took the class of one and the
  // rectangle of the other would be caught whichever of them is in front.
  struct Probe {
    const wchar_t* class_name;
    std::string class_utf8;
    Workstation::Rect rect;
  };
  const Probe probes[] = {
      {L"Halvenor\u6D4B\u8BD5Window", "Halvenor\xE6\xB5\x8B\xE8\xAF\x95Window", {30, 40, 350, 240}},
      {L"HalvenorSecondWindow", "HalvenorSecondWindow", {400, 300, 1000, 700}},
  };
  TestWindow first(probes[0].class_name, probes[0].rect);
  TestWindow second(probes[1].class_name, probes[1].rect);
  ASSERT_NE(first.get(), nullptr) << win32_error_text(GetLastError());
  ASSERT_NE(second.get(), nullptr) << win32_error_text(GetLastError());

  WindowsWorkstation workstation;
  const TestWindow* windows[] = {&first, &second};
  // Each in turn, and the first once more: the answer follows the window in front.
  for (const int index : {0, 1, 0}) {
    const Probe& probe = probes[index];
    SCOPED_TRACE(probe.class_utf8);
    ASSERT_TRUE(windows[index]->bring_to_front()) << "the test window did not come to the front";
    const auto front = workstation.foreground_window();
    ASSERT_TRUE(front.has_value());
    EXPECT_EQ(front->class_name, probe.class_utf8);
    ASSERT_TRUE(front->rect.has_value());
    EXPECT_EQ(text_of(*front->rect), text_of(probe.rect));
    EXPECT_EQ(workstation.foreground_window_class(), probe.class_utf8);
  }
}

}  // namespace
}  // namespace halvenor::platform
