#include "enforce/agent_monitor.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "backend/agent_cache.h"
#include "base/json_text.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/worker_loop.h"
#include "config/current_user.h"
#include "platform/files.h"
#include "platform/text_case.h"

namespace halvenor {

namespace {

constexpr std::array<std::string_view, 4> kDesktopClasses = {"Progman", "WorkerW", "Shell_TrayWnd",
                                                             "DV2ControlHost"};

// The session kind is a property of the process, not of one monitor.
std::mutex session_kind_mutex;
std::optional<bool> cached_rdp;

}  // namespace

std::uint32_t get_last_input_time(platform::Workstation& workstation) {
  return workstation.last_input_tick();
}

UsageMonitor::UsageMonitor(AgentConfig& config, CacheManager& cache, platform::Platform& platform)
    : idle_threshold(config.idle_threshold_minutes.get().value() * 60.0),
      report_interval(config.usage_report_interval_seconds.get().value()),
      config_(config),
      cache_(cache),
      platform_(platform),
      count_day_(_bj_today()) {
  _load_state();
}

std::filesystem::path UsageMonitor::_get_state_file() const {
  return config_.config_dir() / "monitor_state.json";
}

std::string UsageMonitor::_bj_today() const {
  return _bj_today_str(config_.clock());
}

double UsageMonitor::get_active_minutes() const {
  std::lock_guard guard(_seconds_lock);
  return total_seconds_ / 60.0;
}

void UsageMonitor::_add_active_seconds(double seconds) {
  std::lock_guard guard(_seconds_lock);
  total_seconds_ += seconds;
}

void UsageMonitor::_start_new_service_day_if_due() {
  const std::string today = _bj_today();
  if (today == count_day_) {
    return;
  }
  {
    std::lock_guard guard(_seconds_lock);
    total_seconds_ = 0.0;
  }
  last_report_seconds = 0.0;
  announced_.clear();
  config_.paused = false;
  config_.pauses_today = 0;
  count_day_ = today;
  logger_.info("Service day changed to " + today + ": usage count and pause budget reset");
}

void UsageMonitor::_end_pause_if_too_long() {
  if (!config_.paused) {
    pause_seen_since_.reset();
    return;
  }
  // Counted from the first pass that sees the pause, at most one pass after the press: the
  // monotonic clock, so that a changed system clock neither shortens nor stretches it.
  const double now = platform_.clock.monotonic();
  if (!pause_seen_since_) {
    pause_seen_since_ = now;
  }
  const int limit = config_.max_pause_minutes;
  if (limit > 0 && now - *pause_seen_since_ >= limit * 60.0) {
    config_.paused = false;
    pause_seen_since_.reset();
    logger_.info("Timer resumed: pause limit of " + std::to_string(limit) + " minutes reached");
  }
}

void UsageMonitor::_load_state() {
  const auto path = _get_state_file();
  if (!platform::file_may_exist(path)) {
    return;
  }
  const auto failed = [&](const std::string& reason) {
    logger_.warning("Failed to load state: " + reason);
  };
  // The folder is the child's to write: anything but a regular file of a sane size is damaged.
  const auto bytes = platform::read_regular_file(path, platform::kMaxOwnFileBytes);
  if (!bytes) {
    failed(bytes.error());
    return;
  }
  const auto parsed = parse_json_text(bytes.value());
  if (!parsed) {
    failed(parsed.error());
    return;
  }
  const Json& state = parsed.value();
  if (!state.is_object()) {
    failed("the file does not hold a JSON object");
    return;
  }
  const auto date = state.find("date");
  if (date == state.end() || !date->is_string() || date->get<std::string>() != _bj_today()) {
    return;  // another day's count starts again from zero
  }
  double seconds = 0.0;
  if (const auto total = state.find("total_seconds"); total != state.end()) {
    const auto number = Number::from_json(*total);
    if (!number) {
      failed("total_seconds is not a number");
      return;
    }
    seconds = number->value();
    // A count below zero would hand the child extra time for the day. (The JSON reader refuses a
    // number beyond a double's range, such as 1e999, so the count is always finite here.)
    if (seconds < 0) {
      failed("total_seconds is negative");
      return;
    }
  }
  {
    std::lock_guard guard(_seconds_lock);
    total_seconds_ = seconds;
  }
  logger_.info("Loaded state: " + whole_number_text(seconds) + "s today");
}

void UsageMonitor::_save_state() {
  Json state = Json::object();
  state["date"] = _bj_today();
  {
    // The counted seconds themselves: minutes times 60 does not give them back (490 s would be
    // saved as 489.99999999999994).
    std::lock_guard guard(_seconds_lock);
    state["total_seconds"] = total_seconds_;
  }
  // Replaced whole through a temporary file: a torn write would hand the child a fresh day.
  const auto written =
      platform::replace_text_file(_get_state_file(), to_json_text(state, JsonStyle::payload()));
  if (!written) {
    logger_.warning("Failed to save state: " + written.error());
  }
}

void UsageMonitor::run() {
  // A failed pass's record also carries what failed as a detail line.
  const WorkerLoop loop{
      .start_line = "Usage monitor started",
      .interval = CHECK_INTERVAL,
      .failure = PassFailureLog{.prefix = "Monitor error: ", .detail_prefix = "Failure: "}};
  run_worker_loop(loop, logger_, platform_.clock, running, [this] { run_pass(); });
}

void UsageMonitor::run_pass() {
  // Before anything that can end the pass early: neither an absent user nor a pause left on at
  // midnight may carry yesterday's count or pause budget into today.
  _start_new_service_day_if_due();
  _end_pause_if_too_long();
  if (!_is_target_user_active()) {
    logger_.debug("Monitor: skip - user mismatch (current='" +
                  log_excerpt(config_.current_username.get()) + "', target='" +
                  log_excerpt(config_.target_username.get()) + "')");
    return;
  }
  is_active = !_is_idle();
  if (config_.paused) {
    return;
  }
  if (is_active) {
    const StateSnapshot state = config_.get_state();
    if (state.is_in_allowed_period && !state.is_over_limit) {
      // A fixed amount per pass, whatever the pass really took.
      _add_active_seconds(CHECK_INTERVAL);
    }
  }
  _save_state();

  double daily_limit = 0;
  double extension = 0;
  {
    std::lock_guard guard(config_._lock);
    daily_limit = config_.daily_limit.get().value();
    extension = config_.temp_extension_minutes.get().value();
  }
  double remaining = daily_limit - get_active_minutes() + (extension > 0 ? extension : 0.0);
  if (!(remaining > 0)) {
    remaining = 0;
  }
  remind(static_cast<int>(std::min(std::trunc(remaining), 1e9)));
  report_if_due();
  _retry_cached();
}

void UsageMonitor::remind(int remaining) {
  const int lead = config_.remind_before_minutes;
  for (const int threshold : {lead, 1}) {
    if (remaining != threshold || announced_.contains(threshold)) {
      continue;
    }
    // Announced before it is shown: a failing notification is not tried again.
    announced_.insert(threshold);
    const std::string message =
        remaining <= 1 ? "剩余不到 1 分钟，即将锁屏！"
                       : "剩余 " + std::to_string(remaining) + " 分钟，请保存你的工作。";
    const auto shown = platform_.notifier.show("Halvenor", message, NOTIFICATION_SECONDS);
    if (shown) {
      logger_.info("Notification sent: remaining " + std::to_string(remaining) + " min");
    } else {
      logger_.warning("Notification failed: " + shown.error());
    }
  }
  if (remaining > lead) {
    announced_.clear();
  }
}

void UsageMonitor::report_if_due() {
  double total = 0;
  {
    std::lock_guard guard(_seconds_lock);
    total = total_seconds_;
  }
  if (total - last_report_seconds < report_interval) {
    return;
  }
  const double minutes = get_active_minutes();
  if (config_.report_usage(minutes)) {
    last_report_seconds = total;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", minutes);
    logger_.debug(std::string("Reported usage: ") + text + " min");
  } else {
    Json payload = Json::object();
    payload["date"] = _bj_today();
    payload["total_minutes"] = minutes;
    if (cache_.cache_request("usage/report", payload)) {
      logger_.debug("Cached usage report for later retry");
    }
  }
}

void UsageMonitor::_retry_cached() {
  const auto requests = cache_.get_cached_requests();
  if (requests.empty()) {
    return;
  }
  logger_.info("Retrying " + std::to_string(requests.size()) + " cached requests");
  const std::string today = _bj_today();
  for (const auto& request : requests) {
    try {
      bool delivered = true;  // an endpoint nobody knows is dropped as delivered
      if (request.endpoint == "usage/report") {
        const auto date = request.payload.find("date");
        const std::string day =
            date != request.payload.end() && date->is_string() ? date->get<std::string>() : "";
        if (!day.empty() && day != today) {
          logger_.info("Dropping stale usage cache (date=" + log_excerpt(day) + ", today=" + today +
                       ")");
          cache_.remove_cached(request.id);
          continue;
        }
        double minutes = 0;
        if (const auto total = request.payload.find("total_minutes");
            total != request.payload.end() && total->is_number()) {
          minutes = total->get<double>();
        }
        delivered = config_.report_usage(minutes);
      } else if (request.endpoint == "heartbeat") {
        // A fresh heartbeat: the backend wants to know the device is online now.
        delivered = config_.send_heartbeat();
      }
      if (!delivered) {
        return;  // the rest waits for a later pass, in order
      }
      cache_.remove_cached(request.id);
    } catch (...) {
      return;
    }
  }
}

bool UsageMonitor::_is_target_user_active() {
  const std::string current = get_current_username(platform_.processes);
  config_.current_username.set(current);
  const std::string target = config_.target_username.get();
  if (target.empty()) {
    return !current.empty();
  }
  return platform::lower_case(current) == platform::lower_case(target);
}

bool UsageMonitor::_is_rdp_session() {
  std::lock_guard guard(session_kind_mutex);
  if (!cached_rdp) {
    bool remote = false;
    try {
      const auto client = platform_.workstation.session_client_name();
      remote = client && !trim(*client).empty();
    } catch (...) {
      remote = false;
    }
    cached_rdp = remote;
    logger_.info(std::string("Session type: ") + (remote ? "RDP" : "Console"));
  }
  return *cached_rdp;
}

void UsageMonitor::forget_session_kind() {
  std::lock_guard guard(session_kind_mutex);
  cached_rdp.reset();
}

bool UsageMonitor::_is_fullscreen_window() {
  try {
    platform::Workstation& workstation = platform_.workstation;
    // One question for class and rectangle, so that both describe the same window.
    const auto front = workstation.foreground_window();
    if (!front || !front->rect) {
      return false;
    }
    const auto& rect = *front->rect;
    const auto screen = workstation.primary_screen_size();
    if (rect.right - rect.left < screen.width || rect.bottom - rect.top < screen.height) {
      return false;
    }
    const std::string class_name = front->class_name.substr(0, front->class_name.find('\0'));
    for (const auto desktop : kDesktopClasses) {
      if (class_name == desktop) {
        return false;
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool UsageMonitor::_is_idle() {
  if (_is_rdp_session()) {
    return false;  // input times are not trusted in a remote session
  }
  const std::uint32_t now = platform_.workstation.tick_count();
  const std::uint32_t last_input = get_last_input_time(platform_.workstation);
  const double idle_seconds = idle_milliseconds(last_input, now) / 1000.0;
  if (idle_seconds <= idle_threshold) {
    return false;
  }
  // A game or a film played full screen counts as use even without input.
  return !_is_fullscreen_window();
}

}  // namespace halvenor
