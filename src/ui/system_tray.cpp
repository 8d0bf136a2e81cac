/*
 * Draws the clock icon pixel by pixel, shows it with a menu and a tooltip, and carries out what
 * the menu asks: update check, settings windows, about box. run() makes the icon, sets off the
 * start notifications as timers, starts the tooltip thread and then stays in the icon's loop until
 * stop() ends it. mutex_ guards the icon pointer, the stop flag and the thread list, which run(),
 * stop() and the timers share. An update check goes from the source's candidate through the user's
 * yes and the fetched installer to the hand-off. Windows are reached through TrayWindows, whose
 * implementation here passes each call to the UI worker.
 */
#include "ui/system_tray.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "backend/agent_api.h"
#include "base/number.h"
#include "base/text.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/threads.h"
#include "platform/version_resource.h"
#include "ui/agent_reconfig.h"

namespace halvenor {
namespace {

// "#4F46E5", the indigo of the product.
constexpr std::uint8_t ICON_RED = 0x4F;
constexpr std::uint8_t ICON_GREEN = 0x46;
constexpr std::uint8_t ICON_BLUE = 0xE5;
// Samples per pixel side: the coverage of 8 × 8 points gives the edge pixels their alpha.
constexpr int SAMPLES = 8;

// Whether the point (x, y), in pixels from the top-left corner of the image, lies on the clock.
// A pixel (i, j) covers [i, i + 1) × [j, j + 1), so a shape spanning pixels a to b inclusive spans
// [a, b + 1) here.
bool on_clock(double x, double y) {
  // With a size of 64 the centre is 32 and the middle 32.5, so the hands meet in pixel (32, 32)
  // and the circle is measured from that pixel's centre rather than from its corner.
  const double centre = SystemTray::_ICON_SIZE / 2;  // 32: the middle pixel of the hands
  const double middle = centre + 0.5;                // that pixel's centre point
  const double dx = x - middle;
  const double dy = y - middle;
  const double distance = std::sqrt(dx * dx + dy * dy);
  // The face: the outline of the circle in the box (2, 2) to (62, 62), four pixels wide.
  const double outer = (62 - 2 + 1) / 2.0;
  // With outer at 30.5 the ring holds distances from 26.5 to 30.5: on the middle row that is x
  // from 2 to 6 and from 59 to 63, four pixels on each side.
  if (distance <= outer && distance >= outer - 4) {
    return true;
  }
  // The hand pointing up: from the centre to row 12, three pixels wide.
  if (x >= centre - 1 && x < centre + 2 && y >= 12 && y < centre + 1) {
    return true;
  }
  // The hand pointing right: from the centre to column 64 − 12, two pixels wide.
  if (x >= centre && x < SystemTray::_ICON_SIZE - 12 + 1 && y >= centre - 1 && y < centre + 1) {
    // The hand covers x from 32 up to 53 and y from 31 up to 33; the upper bounds are exclusive,
    // so its last column is 52 and its last row 32.
    return true;
  }
  // The dot in the box (29, 29) to (35, 35).
  return distance <= (35 - 29 + 1) / 2.0;
}

// The first `count` characters of a UTF-8 text (the whole text when shorter).
std::string first_characters(const std::string& text, std::size_t count) {
  // A byte offset, moved past one whole character per step, so the cut below cannot split a
  // multi-byte sequence.
  std::size_t position = 0;
  for (std::size_t taken = 0; taken < count && position < text.size(); ++taken) {
    next_code_point(text, position);
  }
  return text.substr(0, position);
}

}  // namespace

platform::RgbaImage _create_icon() {
  const int size = SystemTray::_ICON_SIZE;
  // Starts as all zeros, which is what lets untouched pixels be skipped below. The cast comes
  // first so that the product of 64 × 64 × 4 = 16384 bytes is computed as a size and not as an
  // int.
  platform::RgbaImage image{size, size, std::vector<std::uint8_t>(std::size_t(size) * size * 4, 0)};
  for (int row = 0; row < size; ++row) {
    for (int column = 0; column < size; ++column) {
      int covered = 0;
      for (int sy = 0; sy < SAMPLES; ++sy) {
        for (int sx = 0; sx < SAMPLES; ++sx) {
          // Samples sit in the middle of their sub-squares, at offsets 0.0625, 0.1875 up to
          // 0.9375, so none falls on a pixel border and neighbouring pixels share no sample.
          covered += on_clock(column + (sx + 0.5) / SAMPLES, row + (sy + 0.5) / SAMPLES) ? 1 : 0;
        }
      }
      if (covered == 0) {
        continue;  // fully transparent: (0, 0, 0, 0)
      }
      // Rows follow each other from the top, four bytes a pixel. The colour is the same at every
      // covered pixel and is not scaled by coverage; only the alpha differs.
      std::uint8_t* pixel = &image.pixels[(std::size_t(row) * size + column) * 4];
      pixel[0] = ICON_RED;
      pixel[1] = ICON_GREEN;
      pixel[2] = ICON_BLUE;
      // Adding half the divisor rounds to the nearest value: 1 sample of 64 gives (255 + 32) / 64
      // = 4, 32 give 128, and all 64 give 255, so the result fits a byte.
      pixel[3] =
          static_cast<std::uint8_t>((covered * 255 + SAMPLES * SAMPLES / 2) / (SAMPLES * SAMPLES));
    }
  }
  return image;
}

// Only references are kept, so the worker, the configuration and the secret protector must outlive
// this object.
UiWorkerWindows::UiWorkerWindows(UiWorker& worker, AgentConfig& config,
                                 platform::SecretProtector& secrets)
    : worker_(worker), config_(config), secrets_(secrets) {}

std::optional<std::string> UiWorkerWindows::_get_password() {
  return worker_._get_password();
}

void UiWorkerWindows::_msgbox(const std::string& title, const std::string& message,
                              const std::string& kind) {
  worker_._msgbox(title, message, kind);
}

bool UiWorkerWindows::_confirm(const std::string& title, const std::string& message) {
  return worker_._confirm(title, message);
}

// Blocks the caller until the settings window has closed, so it must not be called on the UI
// worker itself. What the window throws comes back out of this call.
void UiWorkerWindows::run_settings_window(const std::string& mode) {
  // The window object is built, run and destroyed inside the work item, so its whole life is spent
  // on the UI worker.
  worker_._run_in_tk([this, mode] {
    agent_reconfig::ConfigWindow window(config_.config_file(), secrets_, &config_, mode);
    window.run();
  });
}

// The version is read once, here. The facility, HTTP client, configuration and windows are held by
// reference and must outlive the tray.
SystemTray::SystemTray(AgentConfig& agent_config, platform::TrayFacility& facility,
                       platform::HttpClient& http, TrayWindows& windows, TrayUpdater updater,
                       TrayTimings timings)
    : config(agent_config),
      _current_version(version_lock_, _load_version()),
      facility_(facility),
      http_(http),
      windows_(windows),
      updater_(std::move(updater)),
      timings_(timings) {}

// stop() must come before the joins: it wakes the timers and ends the tooltip loop, which would
// otherwise go on refreshing and block the join for good. The list can be walked without the lock
// because run() and after() add no thread once the stop flag is set. One of these threads must not
// destroy the tray, since it would join itself.
SystemTray::~SystemTray() {
  stop();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

// An empty result counts as "no version recorded": _check_update then offers whatever the source
// has, and _on_about shows 0.0.0.
std::string SystemTray::_load_version() {
  return std::string(trim(platform::own_file_version()));
}

// Any doubt or failure gives the bare product name, so neither run() nor the refresh loop has to
// deal with an exception from here.
std::string SystemTray::_tooltip() const {
  try {
    // Until a policy is known the state holds its starting values (no time left), which would
    // tell a parent of a limit that was never looked up.
    if (!config.policy_known.load()) {
      return "Halvenor";
    }
    const StateSnapshot state = config.get_state();
    if (!state.remaining_minutes) {
      return "Halvenor";
    }
    const double minutes = state.remaining_minutes->value();
    // Not-a-number and infinity have no whole-minute text. A finite value is rounded below: 12.5
    // becomes 12 and 13.5 becomes 14.
    if (!std::isfinite(minutes)) {
      return "Halvenor";
    }
    // Halves go to the even neighbour: the default rounding mode.
    const std::string remaining = whole_number_text(std::nearbyint(minutes));
    const std::string mark = state.dry_run ? " [调试]" : "";
    // Checked before the allowed period, so a state that is both over the limit and inside the
    // period reads as locked.
    if (state.is_over_limit) {
      return "Halvenor 已超限" + mark + " — 锁屏中";
    }
    if (state.is_in_allowed_period) {
      return "Halvenor 剩余 " + remaining + " 分钟" + mark;
    }
    return "Halvenor 时段外" + mark;
  } catch (...) {
    return "Halvenor";
  }
}

// Wraps a handler so that what it throws is logged under the item's label and does not reach the
// icon's loop. The label is copied into the closure, but the tray itself is held by pointer and
// must live as long as the menu can be used.
platform::TrayMenuItem SystemTray::menu_item(const std::string& label,
                                             void (SystemTray::*handler)()) {
  return {label, [this, label, handler] {
            try {
              (this->*handler)();
            } catch (...) {
              logger_.error("Tray menu item '" + label +
                            "' failed: " + failure_text(std::current_exception()));
            }
          }};
}

// Blocks until the icon's loop ends; without an icon it returns as soon as the notifications are
// set off.
void SystemTray::run() {
  platform::TrayIconSetup setup;
  setup.name = "halvenor";
  setup.image = _create_icon();
  setup.tooltip = _tooltip();
  setup.menu = {
      menu_item("检查更新", &SystemTray::_on_check_update),
      menu_item("提醒设置", &SystemTray::_on_reminder_settings),
      menu_item("管理员设置", &SystemTray::_on_admin_settings),
      {"", nullptr},
      menu_item("关于", &SystemTray::_on_about),
  };
  auto made = facility_.create(std::move(setup));
  if (!made.ok()) {
    logger_.warning("Tray icon unavailable, going on without it: " + made.error());
  }
  // The member owns the icon. This plain pointer lets the loop run without the lock, and null
  // means that no icon could be made.
  platform::TrayIcon* shown = nullptr;
  {
    // The icon is stored and the stop flag read under one lock, so a concurrent stop() either
    // finds the icon or has already left the flag for this block to see.
    std::lock_guard guard(mutex_);
    if (made.ok()) {
      icon = std::move(made).value();
      shown = icon.get();
      // A stop() that came while the icon was being made ends its loop before it starts.
      if (stopping_) {
        shown->stop();
      }
    }
  }
  // Called without an icon too: notify_at_icon then reports no failure, so the upgrade flag is
  // still cleared.
  _show_startup_notification();
  _show_upgrade_notification();
  if (shown == nullptr) {
    return;
  }
  {
    // The flag is read under the lock again because a stop() may have come since the icon was
    // stored; a thread added after it could be missed by the destructor's joins.
    std::lock_guard guard(mutex_);
    if (!stopping_) {
      threads_.emplace_back([this] { refresh_tooltips(); });
    }
  }
  // Runs outside the lock, because stop() needs the mutex to end this loop.
  shown->run();
}

// May be called from another thread, before the icon exists, and more than once. The flag changes
// under the mutex, so a thread about to wait on the condition cannot miss the wake-up.
void SystemTray::stop() {
  std::lock_guard guard(mutex_);
  stopping_ = true;
  stopping_changed_.notify_all();
  if (icon) {
    icon->stop();
  }
}

// The pointer stays usable after the lock is released, since nothing clears the icon once run()
// has stored it.
platform::TrayIcon* SystemTray::current_icon() {
  std::lock_guard guard(mutex_);
  return icon.get();
}

// True when the full delay has passed, false as soon as a stop is requested, without waiting at
// all if it already was. The predicate keeps a spurious wake-up from ending the wait early.
bool SystemTray::wait_unless_stopped(std::chrono::milliseconds delay) {
  std::unique_lock guard(mutex_);
  return !stopping_changed_.wait_for(guard, delay, [&] { return stopping_; });
}

// One thread for each timer, kept in the list until the destructor joins it. `work` must handle
// its own failures, because an exception leaving a thread's function ends the process. After a
// stop the request is dropped silently.
void SystemTray::after(std::chrono::milliseconds delay, std::function<void()> work) {
  std::lock_guard guard(mutex_);
  if (stopping_) {
    return;
  }
  threads_.emplace_back([this, delay, work = std::move(work)] {
    platform::set_current_thread_name("tray-timer");
    if (wait_unless_stopped(delay)) {
      work();
    }
  });
}

void SystemTray::refresh_tooltips() {
  platform::set_current_thread_name("tray-tooltip");
  // Waits first, because run() has already given the icon its first tooltip.
  while (wait_unless_stopped(timings_.tooltip_refresh)) {
    try {
      if (platform::TrayIcon* shown = current_icon()) {
        shown->set_tooltip(_tooltip());
      }
    } catch (...) {
      // Tried again at the next refresh.
    }
  }
}

// False only when a notification was tried and failed, with the reason logged; a missing icon
// counts as true. A caller that needs to know whether something was shown has to check for the
// icon itself.
bool SystemTray::notify_at_icon(const std::string& what, const std::string& title,
                                const std::string& text) {
  try {
    platform::TrayIcon* shown = current_icon();
    if (shown == nullptr) {
      return true;  // nothing to show it at, and nothing failed
    }
    const Result<void> notified = shown->notify(title, text);
    if (notified.ok()) {
      return true;
    }
    logger_.warning(what + " notification failed: " + notified.error());
  } catch (...) {
    logger_.warning(what + " notification failed: " + failure_text(std::current_exception()));
  }
  return false;
}

void SystemTray::_show_startup_notification() {
  try {
    after(timings_.startup_notification,
          [this] { notify_at_icon("Startup", "已启动", "Halvenor 正在守护"); });
  } catch (...) {
    // Without a timer there is no greeting; nothing else depends on it.
  }
}

std::filesystem::path SystemTray::upgrade_flag() const {
  return config.config_dir() / "upgraded.flag";
}

void SystemTray::_show_upgrade_notification() {
  // The error-code form does not throw; a lookup that fails is treated like a missing flag.
  std::error_code error;
  if (!std::filesystem::exists(upgrade_flag(), error)) {
    return;
  }
  try {
    after(timings_.upgrade_notification, [this] {
      const std::string version = _current_version.get();
      const std::string text = version.empty()
                                   ? "Halvenor 已完成更新。"
                                   : "Halvenor 已完成更新 (" + first_characters(version, 8) + ")。";
      if (!notify_at_icon("Upgrade", "更新完成", text)) {
        return;  // the flag stays, and the next start reports the update again
      }
      try {
        std::error_code removal;
        // A flag that has already gone is no error for remove(); only one that is there and cannot
        // be deleted is logged, and the next start then reports the update again.
        std::filesystem::remove(upgrade_flag(), removal);
        if (removal) {
          logger_.warning("Upgrade notification failed: cannot delete " +
                          path_to_utf8(upgrade_flag()) + ": " + removal.message());
        }
      } catch (...) {
        logger_.warning("Upgrade notification failed: " + failure_text(std::current_exception()));
      }
    });
  } catch (...) {
    logger_.warning("Upgrade notification failed: " + failure_text(std::current_exception()));
  }
}

void SystemTray::_on_check_update() {
  _check_update();
}
namespace {

constexpr char kCheckTitle[] = "检查更新";
constexpr char kDownloadFailed[] = "更新包下载失败，请稍后重试。";

}  // namespace

// Built anew for each check, so a changed address or account takes effect at the next check
// without a restart.
std::unique_ptr<UpdateSource> SystemTray::_get_update_source() {
  return make_update_source(config.update_source.get(), config.nas_username.get(),
                            config.nas_password.get(), updater_.sources);
}

// Returns the path of the installer to run, or nothing once the user has been told of the failure.
// A file on a share is used in place when there is no release key and copied to the temporary
// folder when there is one; an HTTP source always downloads to that folder.
std::optional<std::string> SystemTray::_download_if_http(UpdateSource& source,
                                                         const std::string& /*version*/,
                                                         const std::string& path) {
  // Each failing branch ends here, so the user sees one message and the details stay in the log.
  const auto failed = [&]() -> std::optional<std::string> {
    windows_._msgbox(kCheckTitle, kDownloadFailed, "error");
    return std::nullopt;
  };
  const std::optional<ReleasePublicKey>& key = updater_.sources.release_key;
  std::filesystem::path temporary;
  // Looked up before the kind of source is known, so a missing temporary folder also stops an
  // update that would have run straight from the share.
  try {
    temporary = std::filesystem::temp_directory_path();
  } catch (const std::exception& failure) {
    logger_.warning(std::string("[update] no temporary folder for the installer: ") +
                    failure.what());
    return failed();
  }

  auto* http = dynamic_cast<HttpSource*>(&source);
  if (http == nullptr) {
    if (!key) {
      return path;
    }
    // The copy that is checked is the one that runs: a file on a share could change between a
    // check there and the copy.
    const std::string name = upgrade_file_name(path);
    const std::filesystem::path local = temporary / path_from_utf8("hv_update_" + name);
    std::string failure;
    // Each step runs only if the one before it succeeded: copy, read the signature beside the
    // original, verify the local copy. A result declared in one condition stays in scope in the
    // later ones, which is how the last step can use the signature.
    if (Result<void> copied = platform::copy_file_with_times(path_from_utf8(path), local);
        !copied) {
      failure = copied.error();
    } else if (Result<std::string> signature = platform::read_regular_file(
                   path_from_utf8(path + ".sig"), MAX_SIGNATURE_FILE_BYTES);
               !signature) {
      failure = "no signature: " + signature.error();
    } else if (Result<void> verified = verify_release_file(local, signature.value(), *key);
               !verified) {
      failure = verified.error();
    }
    if (!failure.empty()) {
      logger_.warning("[update] signature check failed for " + quoted_literal(path) + ": " +
                      failure);
      // A rejected copy must not stay behind under the installer's name. A failed removal is
      // ignored, as the update is refused either way.
      std::error_code ignored;
      std::filesystem::remove(local, ignored);
      return failed();
    }
    return path_to_utf8(local);
  }

  const std::optional<ReleaseManifest> manifest = http->latest_manifest();
  const std::string expected = manifest && manifest->sha256 ? *manifest->sha256 : "";
  // Only a plain file name may name the download: anything with a separator, "..", a drive or a
  // control character could put it elsewhere.
  const std::string prefix = http->base_url + "/";
  // A location under the source's base address loses that prefix: base + "/setup-1.3.0.exe" leaves
  // "setup-1.3.0.exe". One from elsewhere keeps its slashes and is refused by the check below.
  const std::string name = path.starts_with(prefix) ? path.substr(prefix.size()) : path;
  if (!is_plain_file_name(name)) {
    logger_.warning("[update] refusing the installer file name " + quoted_literal(name) +
                    ": not a plain file name");
    return failed();
  }
  const std::filesystem::path dest = temporary / path_from_utf8("hv_update_" + name);
  if (!http->download(path, dest, expected)) {
    return failed();
  }
  return path_to_utf8(dest);
}

// Runs from start to finish in the calling thread, waiting at the confirmation and during the
// download. What it throws is caught by the wrapper from menu_item.
void SystemTray::_check_update() {
  const std::string local = _current_version.get();
  logger_.info("[update] check_update: local_version=" + quoted_literal(local));
  if (!updater_.sources.release_key) {
    logger_.warning(
        "[update] this build carries no release key: installers are handed over without a "
        "signature check");
  }
  std::unique_ptr<UpdateSource> source = _get_update_source();
  // Null for any other kind of source. The connection comes before get_latest(), which has to read
  // the folder, and the pointer later decides how a missing candidate is explained.
  auto* folder = dynamic_cast<LocalNASSource*>(source.get());
  if (folder != nullptr) {
    folder->ensure_connected();
  }

  HandOffServices hand_off{
      updater_.launcher, [this](const std::string& title, const std::string& text, int) {
        // The icon is checked first because notify_at_icon answers true without one, while the
        // hand-off must learn that nothing was shown.
        return current_icon() != nullptr && notify_at_icon("Update", title, text);
      }};

  // After a yes: the installer fetched and checked, then the hand-off. An agent without a
  // version takes the candidate's first.
  const auto install = [&](const UpdateCandidate& candidate, const std::string& title,
                           const std::string& question, bool takes_version) {
    // Nothing is fetched before the yes. With UiWorkerWindows, an unanswered question or one that
    // could not be shown counts as no.
    if (!windows_._confirm(title, question)) {
      return;
    }
    const std::optional<std::string> installer =
        _download_if_http(*source, candidate.version, candidate.location);
    // No message here: _download_if_http has already shown one.
    if (!installer) {
      return;
    }
    // Set only once the installer is at hand, so a failed download leaves the version empty and
    // the next check offers the install again.
    if (takes_version) {
      _current_version.set(candidate.version);
    }
    _run_upgrade(*installer, hand_off, updater_.places);
  };

  if (local.empty()) {
    logger_.debug("[update] no local version — fresh install path");
    // "0.0.0" takes the place of the missing version as the one to compare with. Without a
    // candidate, an unreachable source and an empty one share a single message.
    const std::optional<UpdateCandidate> candidate = source->get_latest("0.0.0");
    if (!candidate) {
      windows_._msgbox(kCheckTitle, "更新源不可达或暂无可用版本。", "error");
      return;
    }
    install(*candidate, "检测到新版本",
            "检测到发布源上最新版本：" + candidate->version +
                "\n\n当前机器未记录版本号（可能已不是最新）。\n是否安装最新版本？",
            true);
    return;
  }

  const std::optional<UpdateCandidate> candidate = source->get_latest(local);
  if (!candidate) {
    // An HTTP source remembers why it had no candidate. For a folder the reason is found out now,
    // by testing whether it can be reached; a reachable folder means up to date.
    if (folder == nullptr) {
      if (source->last_outcome() == NoCandidate::up_to_date) {
        windows_._msgbox(kCheckTitle, "当前已是最新版本。", "info");
      } else {
        windows_._msgbox(kCheckTitle, "更新源不可达，请检查网络或发布服务。", "error");
      }
    } else if (!folder->_dir_reachable()) {
      // Windows keeps drive mappings per logon session, so a letter the user can see may not exist
      // for the agent; the message therefore suggests a UNC path.
      if (_is_drive_letter_path(folder->nas_dir)) {
        windows_._msgbox(kCheckTitle,
                         "更新源路径为盘符（如 Y:\\...），在当前会话不可见。\n\n"
                         "请在管理员设置中改用 UNC 路径（如 \\\\nas\\tools\\halvenor）\n"
                         "并填写 NAS 账号/密码后保存。",
                         "error");
      } else {
        windows_._msgbox(kCheckTitle, "更新源不可达，请检查网络或 NAS 连接。", "error");
      }
    } else {
      windows_._msgbox(kCheckTitle, "当前已是最新版本。", "info");
    }
    return;
  }

  // The running agent keeps its own version here, since it already has one to compare with at the
  // next check.
  install(*candidate, "发现新版本",
          "发现新版本安装包：" + candidate->version + "\n文件：" +
              upgrade_file_name(candidate->location) +
              "\n\nAgent 将自动备份 → 安装新版本 → 重新启动。\n\n是否继续？",
          false);
}

// The backend address is read at each call, so a changed setting applies to the next login.
bool SystemTray::_verify_password(const std::string& password) {
  return verify_admin_password(config.backend_url.get(), http_, password);
}

bool SystemTray::_require_auth() {
  logger_.info("Tray: admin auth requested");
  const std::optional<std::string> password = windows_._get_password();
  // A closed prompt and a confirmed empty one both count as cancelled: the backend is not asked
  // and no error box appears.
  if (!password || password->empty()) {
    logger_.info("Tray: admin auth cancelled (no password entered)");
    return false;
  }
  const bool verified = _verify_password(*password);
  logger_.info(std::string("Tray: admin auth verified=") + (verified ? "True" : "False"));
  if (!verified) {
    windows_._msgbox("密码错误", "管理员密码验证失败", "error");
  }
  return verified;
}

// Does not check the password itself, so callers must pass _require_auth first. Failures on the UI
// worker are rethrown to this thread and end in the log.
void SystemTray::_open_settings() {
  try {
    windows_.run_settings_window(agent_reconfig::ConfigWindow::MODE_ADMIN);
  } catch (...) {
    logger_.error("Settings window error: " + failure_text(std::current_exception()));
  }
}

// The password is asked for at every opening; no earlier success is remembered.
void SystemTray::_on_admin_settings() {
  if (_require_auth()) {
    _open_settings();
  }
}

// Opens without a password, unlike the administrator settings; the mode passed on is what tells
// the window which of the two it is.
void SystemTray::_on_reminder_settings() {
  logger_.info("Tray opening reminder settings");
  try {
    windows_.run_settings_window(agent_reconfig::ConfigWindow::MODE_REMINDER);
  } catch (...) {
    logger_.error("Reminder settings error: " + failure_text(std::current_exception()));
  }
}

// Reads the values at the moment of the click, with a substitute for each empty one: 0.0.0, a "not
// set" text and the machine's host name.
void SystemTray::_on_about() {
  std::string version = _current_version.get();
  if (version.empty()) {
    version = "0.0.0";
  }
  const std::string backend_url = config.backend_url.get();
  std::string device = config.device_name.get();
  if (device.empty()) {
    device = platform::host_name();
  }
  windows_._msgbox("关于 Halvenor",
                   "Halvenor Agent\n版本: " + version +
                       "\n后端: " + (backend_url.empty() ? std::string("(未设置)") : backend_url) +
                       "\n设备: " + device,
                   "info");
}

}  // namespace halvenor
