#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/windows/notify_icon_fields.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"

namespace halvenor::platform {
namespace {

constexpr wchar_t kWindowClass[] = L"HalvenorNotifierWindow";
constexpr UINT kIconId = 1;
constexpr UINT kShowMessage = WM_APP + 1;
// How long show() waits for the window thread; it answers at once unless the shell hangs.
constexpr UINT kAnswerTimeoutMilliseconds = 10000;

// Shared between the caller and the window thread: a caller that gave up waiting must not take
// the request away from under the thread that still works on it.
struct ShowRequest {
  std::wstring title;
  std::wstring message;
  int display_seconds = 0;
  bool shown = false;
  DWORD error = ERROR_SUCCESS;
  std::promise<void> done;  // set once `shown` and `error` are
};
using SharedRequest = std::shared_ptr<ShowRequest>;

}  // namespace

// The hidden window that owns the icon, and the thread that owns the window. Every call to the
// shell happens on that thread, one request at a time.
class WindowsNotifier::IconWindow {
 public:
  IconWindow() {
    std::promise<DWORD> started;
    std::future<DWORD> outcome = started.get_future();
    // The thread owns the promise, so that nothing it touches goes away while it answers.
    thread_ = std::thread([this, promise = std::move(started)]() mutable { run(promise); });
    start_error_ = outcome.get();
  }
  IconWindow(const IconWindow&) = delete;
  IconWindow& operator=(const IconWindow&) = delete;
  ~IconWindow() {
    // WM_CLOSE removes the icon and ends the loop; a thread whose window never came up has ended
    // already.
    if (window_ != nullptr) {
      PostMessageW(window_, WM_CLOSE, 0, 0);
    }
    thread_.join();
  }

  DWORD start_error() const { return start_error_; }

  Result<void> show(const SharedRequest& request) {
    // Posted, not sent: the window thread takes requests one at a time from its queue. (A sent
    // message would also be handled while the thread waits inside Shell_NotifyIconW, in the
    // middle of the request before it.)
    std::future<void> done = request->done.get_future();
    auto* message = new SharedRequest(request);
    if (!PostMessageW(window_, kShowMessage, 0, reinterpret_cast<LPARAM>(message))) {
      delete message;
      return Result<void>::failure("cannot show a notification: " +
                                   win32_error_text(GetLastError()));
    }
    if (done.wait_for(std::chrono::milliseconds(kAnswerTimeoutMilliseconds)) !=
        std::future_status::ready) {
      return Result<void>::failure(
          "cannot show a notification: the notification window did not answer");
    }
    if (!request->shown) {
      std::string reason = "the notification area refused it";
      if (request->error != ERROR_SUCCESS) {
        reason += ": " + win32_error_text(request->error);
      }
      return Result<void>::failure("cannot show a notification: " + reason);
    }
    return Result<void>::success();
  }

 private:
  void run(std::promise<DWORD>& started) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &IconWindow::procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClass;
    // Several notifiers (tests make them) share the class; the first one registers it.
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      started.set_value(GetLastError());
      return;
    }
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // A plain top-level window that is never shown rather than a message-only one: only
    // top-level windows hear that the taskbar was created again after Explorer restarted.
    HWND window = CreateWindowExW(0, kWindowClass, L"Halvenor", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, instance, this);
    if (window == nullptr) {
      started.set_value(GetLastError());
      return;
    }
    window_ = window;
    started.set_value(ERROR_SUCCESS);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    // Requests that came after the window closed still own their share of the request.
    while (PeekMessageW(&message, nullptr, kShowMessage, kShowMessage, PM_REMOVE)) {
      delete reinterpret_cast<SharedRequest*>(message.lParam);
    }
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* creation = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(creation->lpCreateParams));
    }
    auto* self = reinterpret_cast<IconWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr) {
      if (message == kShowMessage) {
        const std::unique_ptr<SharedRequest> request(reinterpret_cast<SharedRequest*>(lparam));
        self->show_on_thread(window, **request);
        (*request)->done.set_value();
        return 0;
      }
      if (message == self->taskbar_created_ && message != 0) {
        self->icon_added_ = false;  // the new taskbar does not know the icon; the next show adds it
        return 0;
      }
      if (message == WM_CLOSE) {
        self->remove_icon(window);
        DestroyWindow(window);
        return 0;
      }
    }
    if (message == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  void show_on_thread(HWND window, ShowRequest& request) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = kIconId;
    data.uFlags = NIF_ICON | NIF_TIP | NIF_INFO;
    data.hIcon = LoadIconW(nullptr, IDI_INFORMATION);
    copy_to_field(data.szTip, L"Halvenor");
    copy_to_field(data.szInfoTitle, request.title);
    // An empty text would remove the balloon instead of showing one.
    copy_to_field(data.szInfo, request.message.empty() ? std::wstring(L" ") : request.message);
    data.dwInfoFlags = NIIF_INFO;
    // Ignored from Windows Vista on (the user's accessibility setting decides), honoured before.
    data.uTimeout = request.display_seconds > 0 && request.display_seconds < 3600
                        ? static_cast<UINT>(request.display_seconds) * 1000
                        : 0;
    if (icon_added_) {
      SetLastError(ERROR_SUCCESS);
      if (Shell_NotifyIconW(NIM_MODIFY, &data)) {
        request.shown = true;
        return;
      }
      icon_added_ = false;  // gone with a restarted Explorer: add it again
    }
    SetLastError(ERROR_SUCCESS);
    if (Shell_NotifyIconW(NIM_ADD, &data)) {
      icon_added_ = true;
      request.shown = true;
      return;
    }
    request.error = GetLastError();
  }

  void remove_icon(HWND window) {
    if (!icon_added_) {
      return;
    }
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = kIconId;
    Shell_NotifyIconW(NIM_DELETE, &data);
    icon_added_ = false;
  }

  std::thread thread_;
  HWND window_ = nullptr;
  DWORD start_error_ = ERROR_SUCCESS;
  // Used on the window thread only.
  UINT taskbar_created_ = 0;
  bool icon_added_ = false;
};

WindowsNotifier::WindowsNotifier() = default;

WindowsNotifier::~WindowsNotifier() = default;

void WindowsNotifier::route_through(Route route) {
  std::lock_guard lock(mutex_);
  route_ = std::move(route);
}

Result<void> WindowsNotifier::show(const std::string& title, const std::string& message,
                                   int display_seconds) {
  IconWindow* window = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (route_) {
      // The balloon goes from the agent's icon; the route's own lock keeps the icon alive while
      // it shows, and this one keeps the route from being replaced meanwhile.
      if (route_(title, message).ok()) {
        return Result<void>::success();
      }
    }
    if (!window_) {
      auto started = std::make_unique<IconWindow>();
      if (started->start_error() != ERROR_SUCCESS) {
        return Result<void>::failure("cannot show a notification: no window for the icon: " +
                                     win32_error_text(started->start_error()));
      }
      window_ = std::move(started);
    }
    window = window_.get();
  }
  auto request = std::make_shared<ShowRequest>();
  request->title = to_wide(title);
  request->message = to_wide(message);
  request->display_seconds = display_seconds;
  return window->show(request);
}

}  // namespace halvenor::platform
