#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "base/logging.h"
#include "base/test_access.h"
#include "config/agent_config.h"
#include "platform/http.h"
#include "platform/launcher.h"
#include "platform/secret_protector.h"
#include "platform/tray.h"
#include "ui/agent_tray.h"
#include "update/update_sources.h"
#include "update/upgrade_handoff.h"

namespace halvenor {

// The tray icon's picture: an indigo clock face with two hands and a dot, drawn into a
// transparent 64 × 64 image with smooth edges.
platform::RgbaImage _create_icon();

// The windows the tray opens from its menu. The agent's run on the UI worker; tests give their
// own.
class TrayWindows {
 public:
  virtual ~TrayWindows() = default;
  // The administrator password prompt: the text entered (perhaps empty), or nothing when the
  // prompt was closed. A failure to show it is thrown.
  virtual std::optional<std::string> _get_password() = 0;
  // A message box that the caller does not wait for.
  virtual void _msgbox(const std::string& title, const std::string& message,
                       const std::string& kind) = 0;
  // A yes/no question: true for yes; false for no, for no answer within the wait, and when it
  // cannot be shown.
  virtual bool _confirm(const std::string& title, const std::string& message) = 0;
  // The settings window in `mode` ("reminder" or "admin") for the running configuration, until
  // it closes. A failure to create or run it is thrown.
  virtual void run_settings_window(const std::string& mode) = 0;
};

// The agent's: every window on the UI worker, the settings window attached to the running
// configuration so that a save takes effect at once.
class UiWorkerWindows final : public TrayWindows {
 public:
  UiWorkerWindows(UiWorker& worker, AgentConfig& config, platform::SecretProtector& secrets);
  std::optional<std::string> _get_password() override;
  void _msgbox(const std::string& title, const std::string& message,
               const std::string& kind) override;
  bool _confirm(const std::string& title, const std::string& message) override;
  void run_settings_window(const std::string& mode) override;

 private:
  UiWorker& worker_;
  AgentConfig& config_;
  platform::SecretProtector& secrets_;
};

// What the update check uses: the sources' services, and the hand-off's launcher and places.
struct TrayUpdater {
  UpdateServices sources;
  platform::Launcher& launcher;
  HandOffPlaces places;
};

// When the tray's delayed work comes; tests shorten them.
struct TrayTimings {
  std::chrono::milliseconds startup_notification{3000};
  std::chrono::milliseconds upgrade_notification{2000};
  std::chrono::milliseconds tooltip_refresh{30000};
};

// The agent's place in the notification area: an icon whose tooltip tells the policy's state,
// and a menu with the update check, the reminder settings, the administrator settings (behind
// the password that the backend verifies) and About. It greets at start and reports a finished
// update once.
class SystemTray {
 public:
  static constexpr int _ICON_SIZE = 64;

  SystemTray(AgentConfig& agent_config, platform::TrayFacility& facility,
             platform::HttpClient& http, TrayWindows& windows, TrayUpdater updater,
             TrayTimings timings = {});
  // Stops the timers and the refresher and waits for them.
  ~SystemTray();
  SystemTray(const SystemTray&) = delete;
  SystemTray& operator=(const SystemTray&) = delete;

  // Builds the icon and its menu, schedules the two notifications, starts the tooltip refresher
  // and runs the icon's loop on this thread until stop(). Without a notification area it logs
  // one WARNING and returns at once; the notifications' timers still run (the update flag is
  // consumed all the same).
  void run();
  // Ends run(); from any thread.
  void stop();

  // The tooltip for the policy's present state; never fails.
  std::string _tooltip() const;

  void _on_check_update();
  // Asks the configured update source for a newer installer, asks the user, and hands over to
  // it; every outcome but a hand-off, which ends the process, is shown and returns.
  void _check_update();
  // The update source that the configuration names, new for each check.
  std::unique_ptr<UpdateSource> _get_update_source();
  static bool _is_drive_letter_path(const std::string& path) { return is_drive_letter_path(path); }
  // The installer to hand over for a candidate: an HTTP one downloaded and verified into the
  // temporary folder, a folder one (its signature checked when the build carries a release key)
  // as it lies. Nothing, with the failure shown, when there is none.
  std::optional<std::string> _download_if_http(UpdateSource& source, const std::string& version,
                                               const std::string& path);
  void _on_reminder_settings();
  void _on_admin_settings();
  void _on_about();
  bool _require_auth();
  bool _verify_password(const std::string& password);
  void _open_settings();
  void _show_startup_notification();
  void _show_upgrade_notification();

  // The running executable's version text, trimmed; "" when it has none.
  static std::string _load_version();

  AgentConfig& config;

 private:
  std::recursive_mutex version_lock_;

 public:
  // Read at construction; "" when the executable carries no version. The update check sets it
  // when it installs over an agent without one.
  Guarded<std::string> _current_version;

 private:
  friend struct TestAccess<SystemTray>;

  // Runs `work` on a thread of its own after `delay`, unless the tray stops first.
  void after(std::chrono::milliseconds delay, std::function<void()> work);
  // Waits `delay`; false when the tray stopped meanwhile.
  bool wait_unless_stopped(std::chrono::milliseconds delay);
  void refresh_tooltips();
  // Shows a notification at the icon when there is one. False, with "{what} notification
  // failed: ..." logged, when it could not be shown.
  bool notify_at_icon(const std::string& what, const std::string& title, const std::string& text);
  platform::TrayIcon* current_icon();
  // A menu line whose handler's failure is logged rather than lost on the callback thread.
  platform::TrayMenuItem menu_item(const std::string& label, void (SystemTray::*handler)());
  std::filesystem::path upgrade_flag() const;

  platform::TrayFacility& facility_;
  platform::HttpClient& http_;
  TrayWindows& windows_;
  TrayUpdater updater_;
  const TrayTimings timings_;
  const logging::Logger logger_{"Tray"};

  std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  // Set once by run(), before the timers and the refresher start.
  std::unique_ptr<platform::TrayIcon> icon;
  std::vector<std::thread> threads_;
};

}  // namespace halvenor
