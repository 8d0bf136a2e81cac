#include "platform/windows/tray_windows.h"

#include <windowsx.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <type_traits>
#include <utility>

#include "base/logging.h"
#include "platform/windows/notify_icon_fields.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"

namespace halvenor::platform {
namespace {

constexpr wchar_t kWindowClass[] = L"HalvenorTrayWindow";
constexpr UINT kIconId = 1;
// What the shell sends about the icon (clicks, keys), and what other threads post to the window.
constexpr UINT kCallbackMessage = WM_APP + 1;
constexpr UINT kTooltipMessage = WM_APP + 2;
constexpr UINT kBalloonMessage = WM_APP + 3;
constexpr UINT kStopMessage = WM_APP + 4;
// How long notify() waits for the window's thread; it answers at once unless the shell hangs.
constexpr auto kAnswerTimeout = std::chrono::seconds(10);

const logging::Logger& tray_log() {
  static const logging::Logger logger("Tray");
  return logger;
}

// The window class is one per process, shared by every icon (tests make several, on several
// threads). It is registered by the first icon and unregistered by the last, under this lock, so
// that one icon's destructor cannot unregister it between another's registration and its window.
std::mutex class_mutex;
int class_users = 0;

DWORD register_window_class(WNDPROC procedure) {
  std::lock_guard lock(class_mutex);
  if (class_users == 0) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return GetLastError();
    }
  }
  ++class_users;
  return ERROR_SUCCESS;
}

void release_window_class() {
  std::lock_guard lock(class_mutex);
  if (--class_users == 0) {
    UnregisterClassW(kWindowClass, GetModuleHandleW(nullptr));
  }
}

struct DeleteGdiObject {
  void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
};
using Bitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, DeleteGdiObject>;

// An icon from the RGBA picture: a 32-bit top-down DIB section in BGRA, whose alpha the system
// uses since Windows XP, and a 1-bit mask (set where the picture is transparent) for whatever
// still draws with the mask. Icons take straight alpha, as the picture has it.
Result<HICON> icon_from(const RgbaImage& image) {
  const auto width = static_cast<std::size_t>(image.width);
  const auto height = static_cast<std::size_t>(image.height);
  if (image.width <= 0 || image.height <= 0 || image.pixels.size() != width * height * 4) {
    return Result<HICON>::failure("cannot make the tray icon: the picture is " +
                                  std::to_string(image.width) + "x" + std::to_string(image.height) +
                                  " with " + std::to_string(image.pixels.size()) +
                                  " bytes of pixels");
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = image.width;
  info.bmiHeader.biHeight = -image.height;  // negative: the top row comes first, as in the picture
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  Bitmap color(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!color || bits == nullptr) {
    return Result<HICON>::failure("cannot make the tray icon's picture: " +
                                  win32_error_text(GetLastError()));
  }
  // Rows of a monochrome bitmap are padded to 16 bits.
  const std::size_t mask_stride = (width + 15) / 16 * 2;
  std::vector<std::uint8_t> mask(mask_stride * height, 0);
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t row = 0; row < height; ++row) {
    for (std::size_t column = 0; column < width; ++column) {
      const std::uint8_t* in = &image.pixels[(row * width + column) * 4];
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = in[3];
      out += 4;
      if (in[3] == 0) {
        mask[row * mask_stride + column / 8] |= static_cast<std::uint8_t>(0x80 >> (column % 8));
      }
    }
  }
  GdiFlush();  // the DIB section's bits are read by GDI from here on
  Bitmap mask_bitmap(CreateBitmap(image.width, image.height, 1, 1, mask.data()));
  if (!mask_bitmap) {
    return Result<HICON>::failure("cannot make the tray icon's mask: " +
                                  win32_error_text(GetLastError()));
  }
  ICONINFO parts{};
  parts.fIcon = TRUE;
  parts.hbmMask = mask_bitmap.get();
  parts.hbmColor = color.get();
  // The icon gets copies of both bitmaps; ours go when this returns.
  HICON icon = CreateIconIndirect(&parts);
  if (icon == nullptr) {
    return Result<HICON>::failure("cannot make the tray icon: " + win32_error_text(GetLastError()));
  }
  return Result<HICON>::success(icon);
}

// A menu label as it reads: "&" marks a keyboard shortcut in Win32 menus, so a label's own
// ampersand ("Rules & times") is doubled to show as one.
std::wstring menu_text(const std::string& label) {
  std::wstring text;
  for (wchar_t c : to_wide(label)) {
    text += c;
    if (c == L'&') {
      text += L'&';
    }
  }
  return text;
}

}  // namespace

// Shared between notify()'s caller and the window's thread: a caller that gave up waiting must not
// take the request away from under the thread that still works on it.
struct WindowsTrayIcon::BalloonRequest {
  std::wstring title;
  std::wstring text;
  bool shown = false;
  std::string refusal;  // why it was not shown
  std::promise<void> done;
};

Result<std::unique_ptr<WindowsTrayIcon>> WindowsTrayIcon::create(TrayIconSetup setup) {
  using Made = Result<std::unique_ptr<WindowsTrayIcon>>;
  std::unique_ptr<WindowsTrayIcon> icon(new WindowsTrayIcon());
  icon->owner_thread_ = GetCurrentThreadId();
  icon->tooltip_ = to_wide(setup.tooltip);
  icon->shell_ = [](DWORD message, NOTIFYICONDATAW& data) {
    return Shell_NotifyIconW(message, &data);
  };

  auto picture = icon_from(setup.image);
  if (!picture.ok()) {
    return Made::failure(picture.error());
  }
  icon->icon_ = picture.value();

  if (!setup.menu.empty()) {
    icon->menu_ = CreatePopupMenu();
    if (icon->menu_ == nullptr) {
      return Made::failure("cannot make the tray icon's menu: " + win32_error_text(GetLastError()));
    }
    for (TrayMenuItem& item : setup.menu) {
      const auto id = static_cast<UINT_PTR>(icon->handlers_.size() + 1);
      const BOOL appended = item.label.empty() ? AppendMenuW(icon->menu_, MF_SEPARATOR, 0, nullptr)
                                               : AppendMenuW(icon->menu_, MF_STRING, id,
                                                             menu_text(item.label).c_str());
      if (!appended) {
        return Made::failure("cannot make the tray icon's menu: " +
                             win32_error_text(GetLastError()));
      }
      icon->handlers_.push_back(item.label.empty() ? nullptr : std::move(item.on_click));
    }
  }

  const DWORD registered = register_window_class(&WindowsTrayIcon::procedure);
  if (registered != ERROR_SUCCESS) {
    return Made::failure("cannot make the tray icon's window: " + win32_error_text(registered));
  }
  // Asked before the window exists: the procedure compares with it from the first message on.
  icon->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // A top-level window that is never shown rather than a message-only one: only top-level
  // windows hear "TaskbarCreated" when Explorer starts again and the icons must be added anew.
  HWND window = CreateWindowExW(0, kWindowClass, L"Halvenor", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, GetModuleHandleW(nullptr), icon.get());
  if (window == nullptr) {
    const DWORD error = GetLastError();
    release_window_class();
    return Made::failure("cannot make the tray icon's window: " + win32_error_text(error));
  }
  icon->window_ = window;
  icon->callbacks_ = std::make_unique<CallbackThread>("tray-callback");
  return Made::success(std::move(icon));
}

WindowsTrayIcon::~WindowsTrayIcon() {
  // A handler that still runs may set the tooltip: it finds the window still there.
  callbacks_.reset();
  if (window_ != nullptr) {
    remove_icon();
    // From now on the window's messages no longer reach this object.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    if (GetCurrentThreadId() == owner_thread_) {
      // Balloon requests the loop did not reach: their callers are told now.
      MSG message;
      while (PeekMessageW(&message, window_, kBalloonMessage, kBalloonMessage, PM_REMOVE)) {
        const std::unique_ptr<std::shared_ptr<BalloonRequest>> request(
            reinterpret_cast<std::shared_ptr<BalloonRequest>*>(message.lParam));
        (*request)->refusal = "the tray icon has gone";
        (*request)->done.set_value();
      }
      DestroyWindow(window_);
      release_window_class();
    }
    // Otherwise the window goes with its thread, and the class stays registered, harmless.
  }
  if (menu_ != nullptr) {
    DestroyMenu(menu_);
  }
  if (icon_ != nullptr) {
    DestroyIcon(icon_);
  }
}

void WindowsTrayIcon::run() {
  if (GetCurrentThreadId() != owner_thread_) {
    // The window's messages arrive only on the thread that made it: a loop here would show an
    // icon that never answers a click.
    tray_log().error("The tray icon's loop was started on a thread other than its own; not run");
    return;
  }
  if (stop_requested_) {
    return;
  }
  looping_ = true;
  add_icon();
  MSG message;
  int quit = -1;
  while (!stop_requested_) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) {
      quit = static_cast<int>(message.wParam);
      break;
    }
    if (got < 0) {
      tray_log().error("The tray icon's message loop failed: " + win32_error_text(GetLastError()));
      break;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  looping_ = false;
  remove_icon();
  if (quit >= 0) {
    // WM_QUIT was meant for the thread, not only this loop: a loop around this one sees it too.
    PostQuitMessage(quit);
  }
}

void WindowsTrayIcon::stop() {
  stop_requested_ = true;
  // Wakes the loop, and closes the menu if it is open.
  PostMessageW(window_, kStopMessage, 0, 0);
}

void WindowsTrayIcon::set_tooltip(const std::string& text) {
  {
    std::lock_guard lock(tooltip_mutex_);
    tooltip_ = to_wide(text);
  }
  // One message stands for any number of changes: the window's thread applies the latest text.
  if (!tooltip_posted_.exchange(true)) {
    if (!PostMessageW(window_, kTooltipMessage, 0, 0)) {
      tooltip_posted_ = false;
    }
  }
}

Result<void> WindowsTrayIcon::notify(const std::string& title, const std::string& text) {
  auto request = std::make_shared<BalloonRequest>();
  request->title = to_wide(title);
  // An empty text would take a balloon away instead of showing one.
  request->text = text.empty() ? std::wstring(L" ") : to_wide(text);
  if (GetCurrentThreadId() == owner_thread_) {
    show_balloon(*request);
  } else {
    if (!looping_ || !added_) {
      return Result<void>::failure(
          "cannot show a notification: the tray icon is not in the notification area");
    }
    // Posted, not sent: the window's thread takes requests in turn from its queue, and a sent
    // message would also be handled while that thread waits inside Shell_NotifyIconW.
    std::future<void> done = request->done.get_future();
    auto* message = new std::shared_ptr<BalloonRequest>(request);
    if (!PostMessageW(window_, kBalloonMessage, 0, reinterpret_cast<LPARAM>(message))) {
      delete message;
      return Result<void>::failure("cannot show a notification: " +
                                   win32_error_text(GetLastError()));
    }
    if (done.wait_for(kAnswerTimeout) != std::future_status::ready) {
      return Result<void>::failure(
          "cannot show a notification: the tray icon's window did not answer");
    }
  }
  if (!request->shown) {
    return Result<void>::failure("cannot show a notification: " + request->refusal);
  }
  return Result<void>::success();
}

LRESULT CALLBACK WindowsTrayIcon::procedure(HWND window, UINT message, WPARAM wparam,
                                            LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
  }
  auto* self = reinterpret_cast<WindowsTrayIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self != nullptr && message != WM_NCCREATE) {
    return self->handle(message, wparam, lparam);
  }
  if (message == kBalloonMessage) {
    // The icon is going: the caller is told it was not shown.
    const std::unique_ptr<std::shared_ptr<BalloonRequest>> request(
        reinterpret_cast<std::shared_ptr<BalloonRequest>*>(lparam));
    (*request)->refusal = "the tray icon has gone";
    (*request)->done.set_value();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT WindowsTrayIcon::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == taskbar_created_ && message != 0) {
    // Explorer started (again): its new taskbar knows no icons, so ours is added anew.
    if (looping_ && !stop_requested_) {
      added_ = false;
      add_icon();
    }
    return 0;
  }
  switch (message) {
    case kCallbackMessage:
      on_icon_event(LOWORD(lparam), wparam);
      return 0;
    case kTooltipMessage:
      apply_tooltip();
      return 0;
    case kBalloonMessage: {
      const std::unique_ptr<std::shared_ptr<BalloonRequest>> request(
          reinterpret_cast<std::shared_ptr<BalloonRequest>*>(lparam));
      show_balloon(**request);
      (*request)->done.set_value();
      return 0;
    }
    case WM_CLOSE:
      // Sent to top-level windows by "taskkill" without /f, among others: the icon stays until
      // the agent itself stops it.
      return 0;
    case kStopMessage:
      remove_icon();
      if (menu_open_) {
        EndMenu();  // TrackPopupMenu returns, and with it the loop
      }
      return 0;
    default:
      return DefWindowProcW(window_, message, wparam, lparam);
  }
}

NOTIFYICONDATAW WindowsTrayIcon::icon_data() const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kIconId;
  return data;
}

BOOL WindowsTrayIcon::call_shell(DWORD message, NOTIFYICONDATAW& data) {
  SetLastError(ERROR_SUCCESS);
  return shell_(message, data);
}

void WindowsTrayIcon::add_icon() {
  // Shell_NotifyIconW waits for Explorer's answer to a sent message and meanwhile handles
  // messages sent to this window, "TaskbarCreated" among them: an add asked for during an add
  // is made once the first is through, not inside it.
  if (adding_) {
    add_again_ = true;
    return;
  }
  adding_ = true;
  do {
    add_again_ = false;
    try_add_icon();
  } while (add_again_);
  adding_ = false;
}

void WindowsTrayIcon::try_add_icon() {
  NOTIFYICONDATAW data = icon_data();
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kCallbackMessage;
  data.hIcon = icon_;
  {
    std::lock_guard lock(tooltip_mutex_);
    copy_to_field(data.szTip, tooltip_);
  }
  bool shown = call_shell(NIM_ADD, data) != FALSE;
  DWORD error = ERROR_SUCCESS;
  if (!shown) {
    error = GetLastError();
    // The shell may hold the icon after all: an add that timed out while Explorer was busy at
    // logon went through, or a "TaskbarCreated" came from a taskbar that kept its icons. Then
    // the icon only needs our present content.
    shown = call_shell(NIM_MODIFY, data) != FALSE;
  }
  if (!shown) {
    // Said once until the icon is in: the attempts that follow each "TaskbarCreated" add nothing
    // a reader of the log needs.
    if (!add_warned_) {
      add_warned_ = true;
      std::string reason = "the notification area refused it";
      if (error != ERROR_SUCCESS) {
        reason += " (" + win32_error_text(error) + ")";
      }
      tray_log().warning("The tray icon is not shown: " + reason +
                         "; it is added when the taskbar starts");
    }
    return;
  }
  add_warned_ = false;
  added_ = true;
  // Version 4 reports clicks and keys as WM_CONTEXTMENU and NIN_SELECT with the place in wparam.
  // A shell without it sends the bare mouse messages, which on_icon_event() takes instead.
  data.uVersion = NOTIFYICON_VERSION_4;
  version_4_ = call_shell(NIM_SETVERSION, data) != FALSE;
}

void WindowsTrayIcon::remove_icon() {
  if (!added_) {
    return;
  }
  NOTIFYICONDATAW data = icon_data();
  call_shell(NIM_DELETE, data);
  added_ = false;
}

void WindowsTrayIcon::apply_tooltip() {
  tooltip_posted_ = false;  // a change from now on posts again
  if (!added_) {
    return;  // the next add takes the latest text
  }
  NOTIFYICONDATAW data = icon_data();
  data.uFlags = NIF_TIP | NIF_SHOWTIP;
  {
    std::lock_guard lock(tooltip_mutex_);
    copy_to_field(data.szTip, tooltip_);
  }
  call_shell(NIM_MODIFY, data);
}

void WindowsTrayIcon::show_balloon(BalloonRequest& request) {
  if (!added_) {
    request.refusal = "the tray icon is not in the notification area";
    return;
  }
  NOTIFYICONDATAW data = icon_data();
  data.uFlags = NIF_INFO;
  copy_to_field(data.szInfoTitle, request.title);
  copy_to_field(data.szInfo, request.text);
  data.dwInfoFlags = NIIF_INFO;
  if (call_shell(NIM_MODIFY, data)) {
    request.shown = true;
    return;
  }
  const DWORD error = GetLastError();
  request.refusal = "the notification area refused it";
  if (error != ERROR_SUCCESS) {
    request.refusal += ": " + win32_error_text(error);
  }
}

void WindowsTrayIcon::on_icon_event(UINT event, WPARAM wparam) {
  if (version_4_) {
    // Right click, or the menu key with the icon selected, or a left click or Enter: the icon
    // has nothing to do but its menu, so each of them opens it.
    if (event == WM_CONTEXTMENU || event == NIN_SELECT || event == NIN_KEYSELECT) {
      show_menu(POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)});
    }
    return;
  }
  // A shell without version 4 sends the mouse messages themselves, and no place.
  if (event == WM_RBUTTONUP || event == WM_LBUTTONUP || event == WM_CONTEXTMENU) {
    POINT at{};
    GetCursorPos(&at);
    show_menu(at);
  }
}

void WindowsTrayIcon::show_menu(POINT at) {
  if (menu_ == nullptr || menu_open_ || stop_requested_) {
    return;
  }
  menu_open_ = true;
  // Without the window in the foreground, the menu would stay open when the child clicks
  // elsewhere; the message posted after it lets the next click reach where it was aimed.
  SetForegroundWindow(window_);
  const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  const auto chosen = static_cast<std::size_t>(TrackPopupMenu(
      menu_, TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY | TPM_BOTTOMALIGN | align, at.x, at.y,
      0, window_, nullptr));
  PostMessageW(window_, WM_NULL, 0, 0);
  menu_open_ = false;
  if (chosen == 0 || chosen > handlers_.size() || stop_requested_) {
    return;
  }
  if (const std::function<void()>& handler = handlers_[chosen - 1]) {
    callbacks_->post(handler);
  }
}

namespace {

// The agent's icon, which also carries the notifier's balloons while it lives: reminders then
// come from the one icon in the notification area instead of a second one of their own.
class NotifyingTrayIcon final : public TrayIcon {
 public:
  NotifyingTrayIcon(std::unique_ptr<WindowsTrayIcon> icon, WindowsNotifier& notifier)
      : icon_(std::move(icon)), notifier_(notifier) {
    WindowsTrayIcon* shown = icon_.get();
    notifier_.route_through([shown](const std::string& title, const std::string& message) {
      return shown->notify(title, message);
    });
  }
  ~NotifyingTrayIcon() override {
    notifier_.route_through(nullptr);  // waits for a balloon on its way through the icon
  }
  NotifyingTrayIcon(const NotifyingTrayIcon&) = delete;
  NotifyingTrayIcon& operator=(const NotifyingTrayIcon&) = delete;

  void run() override { icon_->run(); }
  void stop() override { icon_->stop(); }
  void set_tooltip(const std::string& text) override { icon_->set_tooltip(text); }
  Result<void> notify(const std::string& title, const std::string& text) override {
    return icon_->notify(title, text);
  }

 private:
  std::unique_ptr<WindowsTrayIcon> icon_;
  WindowsNotifier& notifier_;
};

class WindowsTray final : public TrayFacility {
 public:
  explicit WindowsTray(WindowsNotifier* notifier) : notifier_(notifier) {}
  Result<std::unique_ptr<TrayIcon>> create(TrayIconSetup setup) override {
    auto made = WindowsTrayIcon::create(std::move(setup));
    if (!made.ok()) {
      return Result<std::unique_ptr<TrayIcon>>::failure(made.error());
    }
    if (notifier_ == nullptr) {
      return Result<std::unique_ptr<TrayIcon>>::success(std::move(made).value());
    }
    return Result<std::unique_ptr<TrayIcon>>::success(
        std::make_unique<NotifyingTrayIcon>(std::move(made).value(), *notifier_));
  }

 private:
  WindowsNotifier* notifier_;
};

}  // namespace

std::unique_ptr<TrayFacility> make_tray_facility(Notifier& notifier) {
  // The system's notifier takes its balloons to the icon while one is shown; another notifier
  // (a test's) is left alone.
  return std::make_unique<WindowsTray>(dynamic_cast<WindowsNotifier*>(&notifier));
}

}  // namespace halvenor::platform
