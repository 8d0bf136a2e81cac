#pragma once

// The notification-area icon of the Windows build: Shell_NotifyIconW on a hidden window of the
// thread that runs the icon (the agent's main thread).

#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/test_access.h"
#include "platform/callback_thread.h"
#include "platform/tray.h"

namespace halvenor::platform {

// The icon's window, its HICON and its menu belong to the thread that created the object; run()
// and the destructor belong there too. stop(), set_tooltip() and notify() may come from any
// thread: they post to the window, whose thread does every call to the shell.
class WindowsTrayIcon final : public TrayIcon {
 public:
  // Makes the window, the icon picture and the menu on the calling thread. Fails with the
  // system's reason when one of them cannot be made, or when the picture's size does not match
  // its pixels.
  static Result<std::unique_ptr<WindowsTrayIcon>> create(TrayIconSetup setup);
  ~WindowsTrayIcon() override;
  WindowsTrayIcon(const WindowsTrayIcon&) = delete;
  WindowsTrayIcon& operator=(const WindowsTrayIcon&) = delete;

  void run() override;
  void stop() override;
  void set_tooltip(const std::string& text) override;
  Result<void> notify(const std::string& title, const std::string& text) override;

 private:
  struct BalloonRequest;
  // How the icon reaches the shell: Shell_NotifyIconW, or a test's wrapper around it.
  using ShellCall = std::function<BOOL(DWORD, NOTIFYICONDATAW&)>;

  WindowsTrayIcon() = default;
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

  // On the window's thread only.
  NOTIFYICONDATAW icon_data() const;
  void add_icon();
  void try_add_icon();
  void remove_icon();
  void apply_tooltip();
  void show_balloon(BalloonRequest& request);
  void on_icon_event(UINT event, WPARAM wparam);
  void show_menu(POINT at);
  BOOL call_shell(DWORD message, NOTIFYICONDATAW& data);

  HWND window_ = nullptr;
  DWORD owner_thread_ = 0;
  HICON icon_ = nullptr;
  HMENU menu_ = nullptr;
  UINT taskbar_created_ = 0;
  std::vector<std::function<void()>> handlers_;  // by menu item id - 1

  // Written on the window's thread; read by notify() on others to refuse at once.
  std::atomic<bool> added_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> looping_{false};
  std::atomic<bool> tooltip_posted_{false};

  // Window thread only.
  bool version_4_ = false;
  bool add_warned_ = false;
  bool adding_ = false;
  bool add_again_ = false;
  bool menu_open_ = false;
  ShellCall shell_;

  std::mutex tooltip_mutex_;
  std::wstring tooltip_;

  // Last member: destroyed first, so that no handler still runs while the rest goes.
  std::unique_ptr<CallbackThread> callbacks_;

  friend struct halvenor::TestAccess<WindowsTrayIcon>;
};

}  // namespace halvenor::platform
