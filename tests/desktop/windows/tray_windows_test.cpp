// The tray icon against the real shell: Wine's notification area in the cross build. The icon
// runs on a loop thread of the test's; the test plays Explorer and the child, sending the window
// what the shell sends (clicks, "TaskbarCreated") and keys to the open menu, and watches every
// call the icon makes to Shell_NotifyIconW through a wrapper that passes it on.
//
// Seen of Wine 8 under the session's Xvfb (no window manager): its shell holds icons as Windows
// does. It accepts an add, version 4, changes and balloons of an icon it holds, refuses a second
// add of the same icon and a change to one it does not hold, and forgets an icon on delete. So
// the tests ask the shell itself whether it holds the icon (a change that must fail otherwise);
// they do not look for the icon's pixels on a taskbar.

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/test_access.h"
#include "platform/windows/tray_windows.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"
#include "support/bounded_wait.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/png_writer.h"
#include "support/screenshot.h"
#include "support/windows/win32_test_support.h"

namespace halvenor {

template <>
struct TestAccess<platform::WindowsTrayIcon> {
  platform::WindowsTrayIcon& icon;
  // Puts `shell` between the icon and the shell; on the icon's thread, before run().
  void wrap_shell(platform::WindowsTrayIcon::ShellCall shell) { icon.shell_ = std::move(shell); }
  HWND window() const { return icon.window_; }
};

namespace platform {
namespace {

using halvenor::testing::finishes_within;
using halvenor::testing::has_desktop;
using halvenor::testing::join_within;
using halvenor::testing::kWaitLimit;
using halvenor::testing::wait_until;
using TrayAccess = TestAccess<WindowsTrayIcon>;

// Every call the icon makes to the shell, with the shell's answer. It passes each call on to
// Shell_NotifyIconW, except the adds a test has it refuse, as the shell does before the taskbar
// exists.
class TrayShellRecord {
 public:
  struct Call {
    DWORD message = 0;
    NOTIFYICONDATAW data{};
    BOOL answer = FALSE;
  };

  BOOL call(DWORD message, NOTIFYICONDATAW& data) {
    bool refuse = false;
    {
      std::lock_guard lock(mutex_);
      if (message == NIM_ADD && adds_to_refuse_ > 0) {
        --adds_to_refuse_;
        refuse = true;
      }
    }
    const BOOL answer = refuse ? FALSE : Shell_NotifyIconW(message, &data);
    std::lock_guard lock(mutex_);
    calls_.push_back({message, data, answer});
    return answer;
  }

  void refuse_adds(int count) {
    std::lock_guard lock(mutex_);
    adds_to_refuse_ = count;
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The calls with this message that the shell answered with yes.
  std::vector<Call> accepted(DWORD message) const {
    std::vector<Call> found;
    for (const Call& call : calls()) {
      if (call.message == message && call.answer) {
        found.push_back(call);
      }
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  int adds_to_refuse_ = 0;
};

// Asks the shell itself whether it holds the icon: a change to an icon it does not know fails.
bool shell_knows_icon(HWND window, UINT id) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = id;
  data.uFlags = NIF_STATE;  // no visible change
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

// An RGBA picture whose channels all differ and whose alpha runs through every step, so that a
// swapped channel, a lost alpha or a flipped row shows.
RgbaImage tray_test_picture() {
  RgbaImage image;
  image.width = 64;
  image.height = 64;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      image.pixels.push_back(static_cast<std::uint8_t>(x * 4));
      image.pixels.push_back(static_cast<std::uint8_t>(y * 4));
      image.pixels.push_back(static_cast<std::uint8_t>(255 - x * 2));
      image.pixels.push_back(static_cast<std::uint8_t>(x < 8 ? 0 : (x * 4 + y) % 256));
    }
  }
  return image;
}

struct TrayMenuLog {
  std::mutex mutex;
  std::vector<std::string> chosen;
  std::vector<std::thread::id> threads;
};

TrayIconSetup tray_test_setup(const std::shared_ptr<TrayMenuLog>& log) {
  TrayIconSetup setup;
  setup.name = "halvenor-test";
  setup.image = tray_test_picture();
  setup.tooltip = "Halvenor: 45 minutes left";
  for (const char* label : {"Time left", "", "Ask for more time", "Rules & times", "Quit"}) {
    TrayMenuItem item{label, nullptr};
    if (*label != '\0') {
      item.on_click = [log, text = std::string(label)] {
        std::lock_guard lock(log->mutex);
        log->chosen.push_back(text);
        log->threads.push_back(std::this_thread::get_id());
      };
    }
    setup.menu.push_back(std::move(item));
  }
  return setup;
}

// An icon made and run on a loop thread of its own, as the agent's main thread does, and
// destroyed there when run() returns. A held icon waits between create() and run() until
// start(), for a test to prepare the shell or stop the icon first.
class RunningTrayIcon {
 public:
  enum class Start { now, held };
  explicit RunningTrayIcon(TrayIconSetup setup, Start start = Start::now)
      : shell_(std::make_shared<TrayShellRecord>()) {
    std::promise<std::string> made;
    std::future<std::string> outcome = made.get_future();
    std::shared_future<void> go = go_.get_future().share();
    thread_ = std::thread([this, setup = std::move(setup), go, made = std::move(made)]() mutable {
      // A notifier of the test's own: the facility then gives the icon as it is.
      testing::FakeNotifier notifier;
      auto facility = make_tray_facility(notifier);
      auto created = facility->create(std::move(setup));
      if (!created.ok()) {
        made.set_value(created.error());
        return;
      }
      std::unique_ptr<TrayIcon> icon = std::move(created).value();
      auto* windows_icon = dynamic_cast<WindowsTrayIcon*>(icon.get());
      if (windows_icon == nullptr) {
        made.set_value("the facility made an icon of another kind");
        return;
      }
      TrayAccess{*windows_icon}.wrap_shell([shell = shell_](DWORD message, NOTIFYICONDATAW& data) {
        return shell->call(message, data);
      });
      icon_ = icon.get();
      window_ = TrayAccess{*windows_icon}.window();
      loop_thread_id_ = GetCurrentThreadId();
      made.set_value("");
      go.wait();
      icon->run();
      run_returned_ = true;
    });
    if (outcome.wait_for(kWaitLimit) != std::future_status::ready) {
      error_ = "the loop thread did not make the icon in time";
    } else {
      error_ = outcome.get();
    }
    if (start == Start::now) {
      this->start();
    }
  }
  ~RunningTrayIcon() {
    if (!started_) {
      start();
    }
    if (thread_.joinable()) {
      if (icon_ != nullptr && !run_returned_) {
        icon_->stop();
      }
      join_within(thread_, "the tray icon's loop thread");
    }
  }

  void start() {
    started_ = true;
    go_.set_value();
  }
  const std::string& error() const { return error_; }
  TrayIcon& icon() { return *icon_; }
  HWND window() const { return window_; }
  DWORD loop_thread_id() const { return loop_thread_id_; }
  std::thread::id loop_thread() const { return thread_.get_id(); }
  TrayShellRecord& shell() { return *shell_; }
  bool run_returned() const { return run_returned_; }
  // Refuses adds before the loop has started (a test sets it up in between).
  void refuse_adds(int count) { shell_->refuse_adds(count); }

  // Waits for the add and the version that follows it. Shell_NotifyIconW waits for Explorer's
  // answer to a sent message and handles messages sent to the icon's window meanwhile, so a test
  // that sends its own before the add is through would see its effect in the middle of the add.
  bool wait_until_added() {
    return wait_until([&] {
      return !shell_->accepted(NIM_ADD).empty() && !shell_->accepted(NIM_SETVERSION).empty();
    });
  }
  // Ends the loop and waits for the thread, which destroys the icon; the icon is gone after.
  void stop_and_join() {
    icon_->stop();
    join_within(thread_, "the tray icon's loop thread");
  }

 private:
  std::shared_ptr<TrayShellRecord> shell_;
  std::promise<void> go_;
  bool started_ = false;
  std::string error_;
  TrayIcon* icon_ = nullptr;
  HWND window_ = nullptr;
  DWORD loop_thread_id_ = 0;
  std::atomic<bool> run_returned_{false};
  std::thread thread_;
};

// The shell's way to tell the icon about a click: the callback message with the event in the
// low word of lparam and, with version 4, the place on the screen in wparam.
void send_icon_event(HWND window, const NOTIFYICONDATAW& added, UINT event, POINT at) {
  PostMessageW(window, added.uCallbackMessage,
               MAKEWPARAM(static_cast<WORD>(at.x), static_cast<WORD>(at.y)),
               MAKELPARAM(static_cast<WORD>(event), static_cast<WORD>(added.uID)));
}

// The popup menu window ("#32768") that the loop thread shows, if one is up.
HWND open_tray_menu(DWORD thread_id) {
  struct Search {
    DWORD thread_id;
    HWND found;
  } search{thread_id, nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* wanted = reinterpret_cast<Search*>(data);
        wchar_t name[32] = {};
        GetClassNameW(window, name, 32);
        if (std::wstring(name) == L"#32768" && IsWindowVisible(window) &&
            GetWindowThreadProcessId(window, nullptr) == wanted->thread_id) {
          wanted->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HMENU menu_of(HWND menu_window) {
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(menu_window, MN_GETHMENU, 0, 0, SMTO_NORMAL,
                      static_cast<UINT>(kWaitLimit.count()), &answer);
  return reinterpret_cast<HMENU>(answer);
}

// The menu's lines as the child reads them: "-" for a separator.
std::vector<std::wstring> menu_lines(HMENU menu) {
  std::vector<std::wstring> lines;
  for (int index = 0; index < GetMenuItemCount(menu); ++index) {
    wchar_t text[128] = {};
    MENUITEMINFOW item{};
    item.cbSize = sizeof item;
    item.fMask = MIIM_FTYPE | MIIM_STRING;
    item.dwTypeData = text;
    item.cch = 128;
    GetMenuItemInfoW(menu, static_cast<UINT>(index), TRUE, &item);
    lines.push_back((item.fType & MFT_SEPARATOR) ? std::wstring(L"-") : std::wstring(text));
  }
  return lines;
}

int highlighted_line(HMENU menu) {
  for (int index = 0; index < GetMenuItemCount(menu); ++index) {
    if (GetMenuState(menu, static_cast<UINT>(index), MF_BYPOSITION) & MF_HILITE) {
      return index;
    }
  }
  return -1;
}

void press(HWND menu_window, WPARAM key) {
  PostMessageW(menu_window, WM_KEYDOWN, key, 1);
  PostMessageW(menu_window, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
}

// Moves the highlight down with the arrow key, one step at a time, each step seen in the menu's
// own state, until line `index` is highlighted.
bool highlight_line(HWND menu_window, HMENU menu, int index) {
  for (int step = 0; step <= GetMenuItemCount(menu); ++step) {
    const int now = highlighted_line(menu);
    if (now == index) {
      return true;
    }
    press(menu_window, VK_DOWN);
    if (!wait_until([&] { return highlighted_line(menu) != now; })) {
      return false;
    }
  }
  return false;
}

class TrayIconWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_desktop()) {
      GTEST_SKIP() << "no X display for Wine (DISPLAY is not set), so no notification area";
    }
  }

  // Opens the menu as a right click on the icon does and waits for its window.
  HWND open_menu(RunningTrayIcon& tray, POINT at = {300, 400}) {
    const auto added = tray.shell().accepted(NIM_ADD);
    if (added.empty()) {
      ADD_FAILURE() << "the icon was never added";
      return nullptr;
    }
    send_icon_event(tray.window(), added.back().data, WM_CONTEXTMENU, at);
    HWND menu_window = nullptr;
    EXPECT_TRUE(wait_until([&] { return (menu_window = open_tray_menu(tray.loop_thread_id())); }))
        << "no menu opened";
    return menu_window;
  }

  // Opens the menu and highlights line `index`, as the child's arrow keys do. Under load Wine
  // may still be setting up a menu just opened (or the one before it) when the first key comes,
  // and the highlight then does not move as the keys ask; such a menu is closed with Escape,
  // which chooses nothing, and opened again, a few times at most.
  HWND open_menu_at_line(RunningTrayIcon& tray, int index, POINT at = {300, 400}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      HWND menu_window = open_menu(tray, at);
      if (menu_window == nullptr) {
        return nullptr;
      }
      if (highlight_line(menu_window, menu_of(menu_window), index)) {
        return menu_window;
      }
      press(menu_window, VK_ESCAPE);
      if (!wait_until_menu_closed(tray)) {
        return nullptr;
      }
    }
    return nullptr;
  }

  bool wait_until_menu_closed(RunningTrayIcon& tray) {
    return wait_until([&] { return open_tray_menu(tray.loop_thread_id()) == nullptr; });
  }
};

TEST_F(TrayIconWindows, RunAddsTheIconOfAHiddenTopLevelWindowWithVersion4) {
  RunningTrayIcon tray(tray_test_setup(std::make_shared<TrayMenuLog>()));
  ASSERT_EQ(tray.error(), "");
  ASSERT_TRUE(tray.wait_until_added());

  const auto adds = tray.shell().accepted(NIM_ADD);
  ASSERT_EQ(adds.size(), 1u);
  const NOTIFYICONDATAW& added = adds.front().data;
  EXPECT_EQ(added.uFlags & (NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP),
            UINT{NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP});
  EXPECT_EQ(std::wstring(added.szTip), L"Halvenor: 45 minutes left");
  EXPECT_NE(added.uCallbackMessage, 0u);
  EXPECT_NE(added.hIcon, nullptr);
  EXPECT_EQ(added.hWnd, tray.window());
  ASSERT_TRUE(wait_until([&] { return !tray.shell().accepted(NIM_SETVERSION).empty(); }));
  EXPECT_EQ(tray.shell().accepted(NIM_SETVERSION).front().data.uVersion,
            UINT{NOTIFYICON_VERSION_4});

  // A window of its own class, top-level (only those hear "TaskbarCreated") and never shown.
  wchar_t name[64] = {};
  GetClassNameW(tray.window(), name, 64);
  EXPECT_EQ(std::wstring(name), L"HalvenorTrayWindow");
  EXPECT_EQ(GetAncestor(tray.window(), GA_PARENT), GetDesktopWindow());
  EXPECT_FALSE(IsWindowVisible(tray.window()));
  EXPECT_EQ(GetWindowThreadProcessId(tray.window(), nullptr), tray.loop_thread_id());
  // Not only the wrapper's word: the shell itself holds the icon.
  EXPECT_TRUE(shell_knows_icon(added.hWnd, added.uID));
}

TEST_F(TrayIconWindows, TheIconCarriesThePictureWithItsAlpha) {
  RunningTrayIcon tray(tray_test_setup(std::make_shared<TrayMenuLog>()));
  ASSERT_EQ(tray.error(), "");
  ASSERT_TRUE(tray.wait_until_added());
  const HICON icon = tray.shell().accepted(NIM_ADD).front().data.hIcon;

  ICONINFO parts{};
  ASSERT_TRUE(GetIconInfo(icon, &parts)) << win32_error_text(GetLastError());
  ASSERT_NE(parts.hbmColor, nullptr);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = 64;
  info.bmiHeader.biHeight = -64;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> bgra(64 * 64 * 4);
  HDC screen = GetDC(nullptr);
  const int rows = GetDIBits(screen, parts.hbmColor, 0, 64, bgra.data(), &info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  DeleteObject(parts.hbmColor);
  DeleteObject(parts.hbmMask);
  ASSERT_EQ(rows, 64);

  const RgbaImage picture = tray_test_picture();
  int wrong = 0;
  for (std::size_t pixel = 0; pixel < 64 * 64; ++pixel) {
    const std::uint8_t* rgba = &picture.pixels[pixel * 4];
    const std::uint8_t* read = &bgra[pixel * 4];
    if (read[0] != rgba[2] || read[1] != rgba[1] || read[2] != rgba[0] || read[3] != rgba[3]) {
      if (++wrong <= 3) {
        ADD_FAILURE() << "pixel " << pixel % 64 << "," << pixel / 64 << " reads back as BGRA "
                      << int{read[0]} << " " << int{read[1]} << " " << int{read[2]} << " "
                      << int{read[3]} << " for RGBA " << int{rgba[0]} << " " << int{rgba[1]} << " "
                      << int{rgba[2]} << " " << int{rgba[3]};
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(TrayIconWindows, APictureWhoseSizeDoesNotMatchItsPixelsIsRefused) {
  struct Case {
    const char* name;
    int width;
    int height;
    std::size_t bytes;
  };
  for (const Case& c : {Case{"empty", 0, 0, 0}, Case{"negative", -64, 64, 64 * 64 * 4},
                        Case{"short", 64, 64, 64 * 64 * 4 - 1}, Case{"rgb", 64, 64, 64 * 64 * 3}}) {
    SCOPED_TRACE(c.name);
    TrayIconSetup setup;
    setup.image.width = c.width;
    setup.image.height = c.height;
    setup.image.pixels.assign(c.bytes, 0x80);
    auto made = WindowsTrayIcon::create(std::move(setup));
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().find("picture"), std::string::npos) << made.error();
  }
}

TEST_F(TrayIconWindows, TaskbarCreatedAddsTheIconAgain) {
  const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  // Explorer that starts again has lost every icon; a "TaskbarCreated" can also come from a
  // taskbar that kept them. Either way the icon is in the shell afterwards.
  for (const bool shell_lost_icon : {true, false}) {
    SCOPED_TRACE(shell_lost_icon ? "the shell lost the icon" : "the shell kept the icon");
    testing::LogCapture log(logging::Level::warning);
    RunningTrayIcon tray(tray_test_setup(std::make_shared<TrayMenuLog>()));
    ASSERT_EQ(tray.error(), "");
    ASSERT_TRUE(tray.wait_until_added());
    const NOTIFYICONDATAW first = tray.shell().accepted(NIM_ADD).front().data;
    tray.icon().set_tooltip("Halvenor: 10 minutes left");
    ASSERT_TRUE(wait_until([&] { return tray.shell().calls().back().message == NIM_MODIFY; }));
    if (shell_lost_icon) {
      NOTIFYICONDATAW gone = first;
      ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
      ASSERT_FALSE(shell_knows_icon(first.hWnd, first.uID));
    }
    const std::size_t before = tray.shell().calls().size();

    // Sent, so that it has been handled when the call returns.
    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(tray.window(), taskbar_created, 0, 0, SMTO_NORMAL,
                                    static_cast<UINT>(kWaitLimit.count()), &answer));

    EXPECT_TRUE(shell_knows_icon(first.hWnd, first.uID));
    const auto all = tray.shell().calls();
    const std::vector<TrayShellRecord::Call> calls(all.begin() + static_cast<long>(before),
                                                   all.end());
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front().message, DWORD{NIM_ADD});
    // The add (or, when the shell still had the icon and refused a second one, the change that
    // stands for it) carries the present tooltip and the callback; version 4 follows.
    const auto readd = calls.end() - 2;
    EXPECT_TRUE(readd->answer);
    EXPECT_EQ(readd->message, shell_lost_icon ? DWORD{NIM_ADD} : DWORD{NIM_MODIFY});
    EXPECT_EQ(std::wstring(readd->data.szTip), L"Halvenor: 10 minutes left");
    EXPECT_EQ(readd->data.uCallbackMessage, first.uCallbackMessage);
    EXPECT_EQ(readd->data.uFlags & (NIF_MESSAGE | NIF_ICON | NIF_TIP),
              UINT{NIF_MESSAGE | NIF_ICON | NIF_TIP});
    EXPECT_EQ(calls.back().message, DWORD{NIM_SETVERSION});
    EXPECT_TRUE(calls.back().answer);
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  }
}

TEST_F(TrayIconWindows, AnAddTheShellRefusesIsLoggedOnceAndMadeWhenTheTaskbarComes) {
  const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  testing::LogCapture log(logging::Level::debug);
  RunningTrayIcon tray(tray_test_setup(std::make_shared<TrayMenuLog>()),
                       RunningTrayIcon::Start::held);
  ASSERT_EQ(tray.error(), "");
  // No taskbar when the loop starts, and the first taskbar to come is not ready either.
  tray.refuse_adds(2);
  tray.start();
  const auto taskbar_comes = [&] {
    DWORD_PTR answer = 0;
    return SendMessageTimeoutW(tray.window(), taskbar_created, 0, 0, SMTO_NORMAL,
                               static_cast<UINT>(kWaitLimit.count()), &answer) != 0;
  };
  // The warning ends the first attempt. (A "TaskbarCreated" sent before that would be handled
  // inside it, while Shell_NotifyIconW waits for Explorer, and take the second refusal.)
  ASSERT_TRUE(wait_until([&] { return log.contains("[WARNING] Tray: "); }));
  // The loop goes on without the icon: it answers, and a balloon is refused with the reason.
  ASSERT_TRUE(taskbar_comes());
  EXPECT_TRUE(tray.shell().accepted(NIM_ADD).empty());
  auto refused = tray.icon().notify("Halvenor", "5 minutes left");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("not in the notification area"), std::string::npos)
      << refused.error();

  ASSERT_TRUE(taskbar_comes());
  ASSERT_EQ(tray.shell().accepted(NIM_ADD).size(), 1u);
  const NOTIFYICONDATAW added = tray.shell().accepted(NIM_ADD).front().data;
  EXPECT_TRUE(shell_knows_icon(added.hWnd, added.uID));
  EXPECT_EQ(std::wstring(added.szTip), L"Halvenor: 45 minutes left");
  auto shown = tray.icon().notify("Halvenor", "5 minutes left");
  EXPECT_TRUE(shown.ok()) << shown.error();

  // Two refusals, one line for the parent's log.
  std::vector<std::string> warnings;
  for (const std::string& line : log.lines()) {
    if (line.rfind("[WARNING] Tray: ", 0) == 0) {
      warnings.push_back(line);
    }
  }
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(log.lines());
  EXPECT_NE(warnings.front().find("not shown"), std::string::npos) << warnings.front();
}

TEST_F(TrayIconWindows, TheTooltipIsCutToTheShellsFieldWithoutSplittingACharacter) {
  const std::wstring pair = L"\xD83C\xDFAE";  // U+1F3AE, one character in two units
  struct Case {
    const char* name;
    std::string text;
    std::wstring shown;
  };
  const std::vector<Case> cases = {
      {"short", "Halvenor: 5 minutes left", L"Halvenor: 5 minutes left"},
      {"empty", "", L""},
      {"exactly the field", std::string(127, 'a'), std::wstring(127, L'a')},
      {"one unit too long", std::string(128, 'b'), std::wstring(127, L'b')},
      {"far too long", std::string(1000, 'c'), std::wstring(127, L'c')},
      {"pair across the end", std::string(126, 'd') + "\xF0\x9F\x8E\xAE", std::wstring(126, L'd')},
      {"pair just fitting", std::string(125, 'e') + "\xF0\x9F\x8E\xAE" + "e",
       std::wstring(125, L'e') + pair},
      {"pairs throughout",
       [] {
         std::string text;
         for (int i = 0; i < 70; ++i) {
           text += "\xF0\x9F\x8E\xAE";
         }
         return text;
       }(),
       [&] {
         std::wstring text;
         for (int i = 0; i < 63; ++i) {
           text += pair;
         }
         return text;
       }()},
      {"three-byte characters",
       [] {
         std::string text;
         for (int i = 0; i < 130; ++i) {
           text += "\xE5\x89\xA9";  // U+5269
         }
         return text;
       }(),
       std::wstring(127, L'\x5269')},
  };
  RunningTrayIcon tray(tray_test_setup(std::make_shared<TrayMenuLog>()));
  ASSERT_EQ(tray.error(), "");
  ASSERT_TRUE(tray.wait_until_added());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = tray.shell().calls().size();
    tray.icon().set_tooltip(c.text);
    // The change that follows the set: flags for the tooltip, the cut text, the shell's yes.
    ASSERT_TRUE(wait_until([&] {
      const auto calls = tray.shell().calls();
      return calls.size() > before && calls.back().message == NIM_MODIFY;
    }));
    const auto change = tray.shell().calls().back();
    EXPECT_EQ(change.data.uFlags, UINT{NIF_TIP | NIF_SHOWTIP});
    EXPECT_EQ(std::wstring(change.data.szTip), c.shown);
    EXPECT_TRUE(change.answer);
  }
}

TEST_F(TrayIconWindows, ATooltipSetBeforeRunIsTheOneAdded) {
  RunningTrayIcon tray(tray_test_setup(std::make_shared<TrayMenuLog>()),
                       RunningTrayIcon::Start::held);
  ASSERT_EQ(tray.error(), "");
  tray.icon().set_tooltip("Halvenor: 30 minutes left");
  tray.icon().set_tooltip("Halvenor: 29 minutes left");
  tray.start();
  ASSERT_TRUE(tray.wait_until_added());
  EXPECT_EQ(std::wstring(tray.shell().accepted(NIM_ADD).front().data.szTip),
            L"Halvenor: 29 minutes left");
}

TEST_F(TrayIconWindows, TheMenuHasTheLabelsInOrderWithTheSeparator) {
  RunningTrayIcon tray(tray_test_setup(std::make_shared<TrayMenuLog>()));
  ASSERT_EQ(tray.error(), "");
  ASSERT_TRUE(tray.wait_until_added());
  HWND menu_window = open_menu(tray);
  ASSERT_NE(menu_window, nullptr);
  const HMENU menu = menu_of(menu_window);
  ASSERT_NE(menu, nullptr);
  // The label's own ampersand is doubled, so that it shows and marks no shortcut.
  EXPECT_EQ(menu_lines(menu), (std::vector<std::wstring>{L"Time left", L"-", L"Ask for more time",
                                                         L"Rules && times", L"Quit"}));
  press(menu_window, VK_ESCAPE);
  EXPECT_TRUE(wait_until_menu_closed(tray));
}

TEST_F(TrayIconWindows, AChosenItemRunsItsHandlerOnTheCallbackThread) {
  auto log = std::make_shared<TrayMenuLog>();
  RunningTrayIcon tray(tray_test_setup(log));
  ASSERT_EQ(tray.error(), "");
  ASSERT_TRUE(tray.wait_until_added());
  struct Case {
    int line;
    std::string label;
  };
  std::vector<std::string> expected;
  for (const Case& c : {Case{0, "Time left"}, Case{4, "Quit"}, Case{2, "Ask for more time"},
                        Case{3, "Rules & times"}}) {
    SCOPED_TRACE(c.label);
    HWND menu_window = open_menu_at_line(tray, c.line);
    ASSERT_NE(menu_window, nullptr);
    press(menu_window, VK_RETURN);
    expected.push_back(c.label);
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(log->mutex);
      return log->chosen.size() >= expected.size();
    }));
    EXPECT_TRUE(wait_until_menu_closed(tray));
  }
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->chosen, expected);
  for (const std::thread::id thread : log->threads) {
    EXPECT_NE(thread, tray.loop_thread());
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(thread, log->threads.front());  // the icon's one callback thread
  }
}

TEST_F(TrayIconWindows, EscapeClosesTheMenuWithoutAChoice) {
  auto log = std::make_shared<TrayMenuLog>();
  RunningTrayIcon tray(tray_test_setup(log));
  ASSERT_EQ(tray.error(), "");
  ASSERT_TRUE(tray.wait_until_added());
  HWND menu_window = open_menu_at_line(tray, 0);
  ASSERT_NE(menu_window, nullptr);
  press(menu_window, VK_ESCAPE);
  ASSERT_TRUE(wait_until_menu_closed(tray));
  // Handlers run in turn on one thread: a handler that the closed menu had posted would come
  // before the one chosen now.
  menu_window = open_menu_at_line(tray, 4);
  ASSERT_NE(menu_window, nullptr);
  press(menu_window, VK_RETURN);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(log->mutex);
    return !log->chosen.empty();
  }));
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->chosen, std::vector<std::string>{"Quit"});
}

TEST_F(TrayIconWindows, WhichEventsOfTheIconOpenTheMenu) {
  struct Case {
    const char* name;
    UINT event;
    bool opens;
  };
  RunningTrayIcon tray(tray_test_setup(std::make_shared<TrayMenuLog>()));
  ASSERT_EQ(tray.error(), "");
  ASSERT_TRUE(tray.wait_until_added());
  ASSERT_TRUE(wait_until([&] { return !tray.shell().accepted(NIM_SETVERSION).empty(); }));
  const NOTIFYICONDATAW added = tray.shell().accepted(NIM_ADD).front().data;
  // With version 4 the shell sends the button messages before WM_CONTEXTMENU of the same click:
  // opening on those too would open the menu twice.
  for (const Case& c :
       {Case{"right click", WM_CONTEXTMENU, true}, Case{"left click", NIN_SELECT, true},
        Case{"Enter", NIN_KEYSELECT, true}, Case{"right button up", WM_RBUTTONUP, false},
        Case{"left button up", WM_LBUTTONUP, false}, Case{"mouse over", WM_MOUSEMOVE, false},
        Case{"balloon shown", NIN_BALLOONSHOW, false}}) {
    SCOPED_TRACE(c.name);
    if (c.opens) {
      send_icon_event(tray.window(), added, c.event, {300, 400});
      HWND menu_window = nullptr;
      ASSERT_TRUE(
          wait_until([&] { return (menu_window = open_tray_menu(tray.loop_thread_id())); }));
      press(menu_window, VK_ESCAPE);
      ASSERT_TRUE(wait_until_menu_closed(tray));
    } else {
      // Sent: when it returns, the event has been handled. A menu it opened would hold the call
      // until the menu closed, so the time limit ends the call and the test fails.
      DWORD_PTR answer = 0;
      EXPECT_TRUE(SendMessageTimeoutW(tray.window(), added.uCallbackMessage, MAKEWPARAM(300, 400),
                                      MAKELPARAM(c.event, added.uID), SMTO_NORMAL,
                                      static_cast<UINT>(kWaitLimit.count()), &answer));
      EXPECT_EQ(open_tray_menu(tray.loop_thread_id()), nullptr);
    }
  }
}

TEST_F(TrayIconWindows, ABlockingHandlerLeavesTheIconAnswering) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto log = std::make_shared<TrayMenuLog>();
  TrayIconSetup setup = tray_test_setup(log);
  setup.menu[0].on_click = [log, released] {
    {
      std::lock_guard lock(log->mutex);
      log->chosen.push_back("waiting");
    }
    released.wait();  // a dialog that the parent has not answered yet
  };
  RunningTrayIcon tray(std::move(setup));
  ASSERT_EQ(tray.error(), "");
  ASSERT_TRUE(tray.wait_until_added());
  const auto choose = [&](int line) {
    HWND menu_window = open_menu_at_line(tray, line);
    ASSERT_NE(menu_window, nullptr);
    press(menu_window, VK_RETURN);
    ASSERT_TRUE(wait_until_menu_closed(tray));
  };
  choose(0);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(log->mutex);
    return log->chosen.size() == 1;
  }));
  // While the handler waits: the menu opens again, a choice is taken, a balloon shows.
  choose(4);
  auto shown = tray.icon().notify("Halvenor", "5 minutes left");
  EXPECT_TRUE(shown.ok()) << shown.error();
  {
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->chosen, std::vector<std::string>{"waiting"});  // one handler at a time
  }
  release->set_value();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(log->mutex);
    return log->chosen.size() == 2;
  }));
  std::lock_guard lock(log->mutex);
  EXPECT_EQ(log->chosen, (std::vector<std::string>{"waiting", "Quit"}));
}

TEST_F(TrayIconWindows, NotifyShowsABalloonOnTheIcon) {
  RunningTrayIcon tray(tray_test_setup(std::make_shared<TrayMenuLog>()));
  ASSERT_EQ(tray.error(), "");
  ASSERT_TRUE(tray.wait_until_added());
  std::string long_text(254, 'm');
  std::wstring long_text_cut(254, L'm');
  long_text += "\xF0\x9F\x8E\xAE";  // across the field's 255 units: left out whole
  struct Case {
    const char* name;
    std::string title;
    std::string text;
    std::wstring title_shown;
    std::wstring text_shown;
  };
  for (const Case& c :
       {Case{"plain", "Halvenor", "5 minutes left", L"Halvenor", L"5 minutes left"},
        Case{"non-ASCII", "Halvenor", "\xE5\x89\xA9\xE4\xBD\x99 5", L"Halvenor", L"\x5269\x4F59 5"},
        Case{"empty text", "Halvenor", "", L"Halvenor", L" "},
        Case{"long", std::string(100, 't'), long_text, std::wstring(63, L't'), long_text_cut}}) {
    SCOPED_TRACE(c.name);
    auto shown = tray.icon().notify(c.title, c.text);
    ASSERT_TRUE(shown.ok()) << shown.error();
    const auto balloon = tray.shell().calls().back();
    EXPECT_EQ(balloon.message, DWORD{NIM_MODIFY});
    EXPECT_EQ(balloon.data.uFlags, UINT{NIF_INFO});
    EXPECT_EQ(balloon.data.dwInfoFlags, DWORD{NIIF_INFO});
    EXPECT_EQ(std::wstring(balloon.data.szInfoTitle), c.title_shown);
    EXPECT_EQ(std::wstring(balloon.data.szInfo), c.text_shown);
    EXPECT_TRUE(balloon.answer);
  }
}

TEST_F(TrayIconWindows, NotifyBeforeRunIsRefusedWithTheReason) {
  RunningTrayIcon tray(tray_test_setup(std::make_shared<TrayMenuLog>()),
                       RunningTrayIcon::Start::held);
  ASSERT_EQ(tray.error(), "");
  auto refused = tray.icon().notify("Halvenor", "5 minutes left");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("not in the notification area"), std::string::npos)
      << refused.error();
  EXPECT_TRUE(tray.shell().calls().empty());
}

TEST_F(TrayIconWindows, StopEndsRunAndTakesTheIconAway) {
  // Stopped while the loop waits, and while the menu is open (the menu's own loop runs then).
  for (const bool menu_open : {false, true}) {
    SCOPED_TRACE(menu_open ? "menu open" : "idle");
    RunningTrayIcon tray(tray_test_setup(std::make_shared<TrayMenuLog>()));
    ASSERT_EQ(tray.error(), "");
    ASSERT_TRUE(tray.wait_until_added());
    const NOTIFYICONDATAW added = tray.shell().accepted(NIM_ADD).front().data;
    if (menu_open) {
      ASSERT_NE(open_menu(tray), nullptr);
    }
    tray.stop_and_join();
    EXPECT_TRUE(tray.run_returned());
    EXPECT_EQ(tray.shell().accepted(NIM_DELETE).size(), 1u);
    EXPECT_FALSE(shell_knows_icon(added.hWnd, added.uID));
    EXPECT_FALSE(IsWindow(added.hWnd));
    EXPECT_EQ(open_tray_menu(tray.loop_thread_id()), nullptr);
  }
}

TEST_F(TrayIconWindows, StopBeforeRunMakesRunReturnAtOnce) {
  for (const bool from_other_thread : {false, true}) {
    SCOPED_TRACE(from_other_thread ? "stopped from another thread" : "stopped from its own thread");
    std::string failure;
    finishes_within("create, stop and run", [&] {
      auto made = WindowsTrayIcon::create(tray_test_setup(std::make_shared<TrayMenuLog>()));
      if (!made.ok()) {
        failure = made.error();
        return;
      }
      std::unique_ptr<WindowsTrayIcon> icon = std::move(made).value();
      auto shell = std::make_shared<TrayShellRecord>();
      TrayAccess{*icon}.wrap_shell(
          [shell](DWORD message, NOTIFYICONDATAW& data) { return shell->call(message, data); });
      if (from_other_thread) {
        std::thread stopper([&] { icon->stop(); });
        join_within(stopper, "the thread that stops the icon");
      } else {
        icon->stop();
      }
      icon->run();
      if (!shell->calls().empty()) {
        failure = "the icon was shown before it returned";
      }
    });
    EXPECT_EQ(failure, "");
  }
}

TEST_F(TrayIconWindows, WmCloseLeavesTheIconInPlace) {
  RunningTrayIcon tray(tray_test_setup(std::make_shared<TrayMenuLog>()));
  ASSERT_EQ(tray.error(), "");
  ASSERT_TRUE(tray.wait_until_added());
  const NOTIFYICONDATAW added = tray.shell().accepted(NIM_ADD).front().data;
  // What "taskkill" without /f sends to the program's top-level windows.
  DWORD_PTR answer = 0;
  ASSERT_TRUE(SendMessageTimeoutW(tray.window(), WM_CLOSE, 0, 0, SMTO_NORMAL,
                                  static_cast<UINT>(kWaitLimit.count()), &answer));
  EXPECT_TRUE(IsWindow(added.hWnd));
  EXPECT_TRUE(shell_knows_icon(added.hWnd, added.uID));
  EXPECT_FALSE(tray.run_returned());
}

TEST_F(TrayIconWindows, SeveralIconsLiveAndGoInOneProcess) {
  // The window class is shared: the icon that goes last takes it along, and a later icon
  // registers it anew.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<HWND> windows;
    {
      RunningTrayIcon first(tray_test_setup(std::make_shared<TrayMenuLog>()));
      ASSERT_EQ(first.error(), "");
      {
        RunningTrayIcon second(tray_test_setup(std::make_shared<TrayMenuLog>()));
        ASSERT_EQ(second.error(), "");
        ASSERT_TRUE(first.wait_until_added());
        ASSERT_TRUE(second.wait_until_added());
        EXPECT_NE(first.window(), second.window());
        windows = {first.window(), second.window()};
      }
      auto shown = first.icon().notify("Halvenor", "the first icon is still there");
      EXPECT_TRUE(shown.ok()) << shown.error();
    }
    for (HWND window : windows) {
      EXPECT_FALSE(IsWindow(window));
    }
    WNDCLASSEXW registered{};
    registered.cbSize = sizeof registered;
    EXPECT_FALSE(GetClassInfoExW(GetModuleHandleW(nullptr), L"HalvenorTrayWindow", &registered));
  }
}

// The agent's own menu, for the picture: its Chinese labels and the separator before "关于".
TrayIconSetup agent_menu_setup() {
  TrayIconSetup setup = tray_test_setup(std::make_shared<TrayMenuLog>());
  setup.menu.clear();
  for (const char* label : {"检查更新", "提醒设置", "管理员设置", "", "关于"}) {
    setup.menu.push_back({label, *label != '\0' ? std::function<void()>([] {}) : nullptr});
  }
  return setup;
}

TEST_F(TrayIconWindows, ScreenshotOfTheOpenMenu) {
  RunningTrayIcon tray(agent_menu_setup());
  ASSERT_EQ(tray.error(), "");
  ASSERT_TRUE(tray.wait_until_added());
  HWND menu_window = open_menu_at_line(tray, 2, {320, 360});
  ASSERT_NE(menu_window, nullptr);
  const HMENU menu = menu_of(menu_window);
  RECT area{};
  ASSERT_TRUE(GetWindowRect(menu_window, &area));
  RECT line{};
  ASSERT_TRUE(GetMenuItemRect(nullptr, menu, 2, &line));
  // The highlighted line's colour is the system's highlight, found nowhere in an undrawn window.
  // Wine draws the highlight some time after the menu's state has it, so the picture is taken
  // again until the line shows it.
  const COLORREF highlight = GetSysColor(COLOR_HIGHLIGHT);
  const int x = (line.left + line.right) / 2 - area.left;
  const int y = line.top + 2 - area.top;
  auto drawn_colour = [&](const testing::RgbImage& image) {
    const std::uint8_t* pixel = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3];
    return RGB(pixel[0], pixel[1], pixel[2]);
  };
  Result<testing::RgbImage> picture = Result<testing::RgbImage>::failure("not taken");
  wait_until([&] {
    picture = testing::capture_screen_area(area.left, area.top, area.right - area.left,
                                           area.bottom - area.top);
    return picture.ok() && drawn_colour(picture.value()) == highlight;
  });
  ASSERT_TRUE(picture.ok()) << picture.error();
  auto saved = testing::write_png(picture.value(), testing::screenshot_path("tray_menu_windows"));
  EXPECT_TRUE(saved.ok()) << saved.error();

  // Opened above the point of the click (the taskbar is usually at the bottom), and drawn.
  EXPECT_EQ(area.bottom, 360);
  EXPECT_EQ(drawn_colour(picture.value()), highlight);
  press(menu_window, VK_ESCAPE);
  EXPECT_TRUE(wait_until_menu_closed(tray));
}

}  // namespace
// The system's notifier and the agent's icon, made and run on a thread of their own.
class IconWithSystemNotifier {
 public:
  IconWithSystemNotifier() {
    std::promise<std::string> made;
    std::future<std::string> outcome = made.get_future();
    thread_ = std::thread([this, made = std::move(made)]() mutable {
      auto facility = make_tray_facility(notifier_);
      auto created = facility->create(tray_test_setup(std::make_shared<TrayMenuLog>()));
      if (!created.ok()) {
        made.set_value(created.error());
        return;
      }
      std::unique_ptr<TrayIcon> icon = std::move(created).value();
      icon_ = icon.get();
      made.set_value("");
      go_.get_future().wait();
      icon->run();
    });
    EXPECT_EQ(outcome.wait_for(kWaitLimit), std::future_status::ready);
    error_ = outcome.get();
  }
  ~IconWithSystemNotifier() {
    if (icon_ != nullptr) {
      icon_->stop();
    }
    if (!started_) {
      go_.set_value();
    }
    testing::join_within(thread_, "the icon's loop");
  }
  void start() {
    started_ = true;
    go_.set_value();
  }
  const std::string& error() const { return error_; }
  TrayIcon& icon() { return *icon_; }
  WindowsNotifier& notifier() { return notifier_; }

 private:
  WindowsNotifier notifier_;
  TrayIcon* icon_ = nullptr;
  std::string error_;
  std::promise<void> go_;
  bool started_ = false;
  std::thread thread_;
};

bool notifier_icon_window_exists() {
  return FindWindowW(L"HalvenorNotifierWindow", nullptr) != nullptr;
}

TEST(TrayIconNotifierWindows, RemindersAreBalloonsOfTheTrayIconWhileItIsThere) {
  IconWithSystemNotifier tray;
  ASSERT_EQ(tray.error(), "");
  tray.start();
  // Once the icon is in the notification area, its balloons carry the notifier's too.
  ASSERT_TRUE(testing::wait_until([&] { return tray.icon().notify("Halvenor", "up").ok(); }));
  auto shown = tray.notifier().show("Halvenor", "还剩 5 分钟", 10);
  EXPECT_TRUE(shown.ok()) << shown.error();
  EXPECT_FALSE(notifier_icon_window_exists()) << "a second icon was made for the reminder";
}

TEST(TrayIconNotifierWindows, WithoutTheTrayIconTheNotifierUsesItsOwn) {
  IconWithSystemNotifier tray;
  ASSERT_EQ(tray.error(), "");
  // Made but never run: the icon is not in the notification area.
  auto shown = tray.notifier().show("Halvenor", "还剩 5 分钟", 10);
  EXPECT_TRUE(shown.ok()) << shown.error();
  EXPECT_TRUE(notifier_icon_window_exists());
}

}  // namespace platform
}  // namespace halvenor
