#pragma once

// The Windows implementations of the platform interfaces, for the native platform and for tests
// that exercise them against the real system.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hardware_id_source.h"
#include "platform/launcher.h"
#include "platform/network_shares.h"
#include "platform/notifier.h"
#include "platform/process.h"
#include "platform/secret_protector.h"
#include "platform/single_instance.h"
#include "platform/workstation.h"

namespace halvenor::platform {

// Offers `wmic csproduct get uuid` first, then the same value through PowerShell (wmic is gone
// from newer Windows).
class WindowsHardwareIdSource final : public HardwareIdSource {
 public:
  std::vector<HardwareIdMethod> methods() const override;
};

// Shows notifications as balloons of a notification-area icon. The icon belongs to a hidden
// window on a thread of its own, started by the first show() and ended with the object; the
// icon is removed then. Safe to use from several threads.
class WindowsNotifier final : public Notifier {
 public:
  WindowsNotifier();
  ~WindowsNotifier() override;
  WindowsNotifier(const WindowsNotifier&) = delete;
  WindowsNotifier& operator=(const WindowsNotifier&) = delete;

  Result<void> show(const std::string& title, const std::string& message,
                    int display_seconds) override;

  // While the agent's tray icon is in the notification area, notifications are its balloons, so
  // that no second icon appears beside it; `route` shows one (failing when the icon is not
  // there, and the notifier's own icon then serves). An empty `route` ends that.
  using Route = std::function<Result<void>(const std::string& title, const std::string& message)>;
  void route_through(Route route);

 private:
  class IconWindow;
  std::mutex mutex_;  // guards the start of the window thread and the route
  std::unique_ptr<IconWindow> window_;
  Route route_;
};

// Starts programs with CreateProcessW without a console window, in a job object of their own so
// that a time-out also ends whatever they started. A program named without a folder is started
// from the system folder (see system_program_path), never found through the search path. Safe to
// use from several threads at once.
class WindowsProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& arguments,
                            double timeout_seconds) override;
};

// The file a program name stands for. A bare name (no folder, no drive) is a tool of the system:
// it is looked up in `system_folder` only, "whoami" as whoami.exe, "wmic" as wbem\wmic.exe,
// "powershell" as WindowsPowerShell\v1.0\powershell.exe, any other name as itself with ".exe"
// added when it has no extension (letter case ignored). The search path is never asked, because
// it starts with the program's own folder and the current directory, where a child could put a
// whoami.exe of its own and decide whose time is counted. A name with a folder or a drive is
// taken as it is.
std::string system_program_path(const std::string& program, const std::string& system_folder);

// The command line CreateProcessW gets for a program and its arguments, quoted so that the
// child's CommandLineToArgvW (and the C runtime) reads back exactly these arguments. Fails for
// what no command line can carry: an empty program, a quote in the program name, a NUL.
Result<std::wstring> command_line_for(const std::string& program,
                                      const std::vector<std::string>& arguments);

// Mapped drives from the user's registry hive (HKEY_CURRENT_USER\Network), connections through
// WNetAddConnection2W, which takes the password in memory.
class WindowsNetworkShares final : public NetworkShares {
 public:
  Result<std::string> mapped_drive_remote_path(char letter) override;
  Result<void> connect(const std::string& unc, const std::optional<ShareLogin>& login) override;
};

// Starts programs with CreateProcessW (detached: no console window, a process group of its own,
// out of the agent's job where the job lets it go, no inherited handles) and the installer with
// the shell's "runas" verb. Safe to use from several threads at once.
class WindowsLauncher final : public Launcher {
 public:
  Result<void> start_detached(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments) override;
  Result<void> start_elevated(const std::filesystem::path& installer,
                              const std::filesystem::path& elevator) override;
  [[noreturn]] void exit_now(int code) override;
};

// The interactive desktop through user32, kernel32 and wtsapi32.
class WindowsWorkstation final : public Workstation {
 public:
  bool lock() override;
  std::string foreground_window_class() override;
  std::uint32_t last_input_tick() override;
  std::uint32_t tick_count() override;
  std::optional<ForegroundWindow> foreground_window() override;
  Size primary_screen_size() override;
  std::optional<std::string> session_client_name() override;
};

// A name is held through a named mutex in the session's namespace; Windows closes the handle,
// and so frees the name, when the process ends, however it ends.
class WindowsSingleInstance final : public SingleInstance {
 public:
  InstanceClaim claim(const std::string& name) override;
};

// DPAPI bound to the current user account: no entropy, no description, never a prompt.
class WindowsSecretProtector final : public SecretProtector {
 public:
  Result<std::string> protect(std::string_view clear_bytes) override;
  Result<std::string> unprotect(std::string_view blob) override;
};

}  // namespace halvenor::platform
