#include "enforce/agent_monitor.h"

#include <array>
#include <mutex>
#include <vector>

#include "core/text.h"

namespace halvenor {

namespace {

const logging::Logger& monitor_logger() {
  static const logging::Logger logger("Monitor");
  return logger;
}

// CR LF, a lone CR and a lone LF each end a line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
      start = i + 1;
    }
  }
  if (start < text.size()) {
    lines.push_back(text.substr(start));
  }
  return lines;
}

std::string without_domain(std::string_view name) {
  const auto slash = name.rfind('\\');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

constexpr std::array<std::string_view, 4> kDesktopClasses = {"Progman", "WorkerW", "Shell_TrayWnd",
                                                             "DV2ControlHost"};

// The session kind is a property of the process, not of one monitor.
std::mutex session_kind_mutex;
std::optional<bool> cached_rdp;

}  // namespace

std::optional<std::string> parse_whoami_output(std::string_view output) {
  const std::string_view name = trim(output);
  if (name.empty()) {
    return std::nullopt;
  }
  if (name.find('\\') != std::string_view::npos) {
    return without_domain(name);
  }
  if (name.starts_with("ERROR")) {
    return std::nullopt;
  }
  return std::string(name);
}

std::optional<std::string> parse_wmic_username(std::string_view output) {
  const auto lines = split_lines(trim(output));
  if (lines.size() < 2) {
    return std::nullopt;
  }
  return without_domain(trim(lines[1]));
}

std::string get_current_username(platform::ProcessRunner& processes) {
  const logging::Logger& logger = monitor_logger();
  const auto whoami = processes.run("whoami", {}, USERNAME_TIMEOUT_SECONDS);
  if (!whoami) {
    logger.debug("whoami failed: " + whoami.error());
  } else if (auto name = parse_whoami_output(whoami.value().standard_output)) {
    return *name;
  }
  const auto wmic =
      processes.run("wmic", {"computersystem", "get", "username"}, USERNAME_TIMEOUT_SECONDS);
  if (!wmic) {
    logger.warning("Failed to get username via wmic: " + wmic.error());
  } else if (auto name = parse_wmic_username(wmic.value().standard_output)) {
    return *name;
  }
  return "";
}

std::uint32_t get_last_input_time(platform::Workstation& workstation) {
  return workstation.last_input_tick();
}

UsageMonitor::UsageMonitor(AgentConfig& config, CacheManager& cache, platform::Platform& platform)
    : IDLE_THRESHOLD(config.idle_threshold_minutes.get().value() * 60.0),
      config_(config),
      cache_(cache),
      platform_(platform) {}

bool UsageMonitor::_is_target_user_active() {
  const std::string current = get_current_username(platform_.processes);
  config_.current_username.set(current);
  const std::string target = config_.target_username.get();
  if (target.empty()) {
    return !current.empty();
  }
  return to_lower_unicode(current) == to_lower_unicode(target);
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

void UsageMonitor::_forget_session_kind_for_tests() {
  std::lock_guard guard(session_kind_mutex);
  cached_rdp.reset();
}

bool UsageMonitor::_is_fullscreen_window() {
  try {
    platform::Workstation& workstation = platform_.workstation;
    const auto rect = workstation.foreground_window_rect();
    if (!rect) {
      return false;
    }
    const auto screen = workstation.primary_screen_size();
    if (rect->right - rect->left < screen.width || rect->bottom - rect->top < screen.height) {
      return false;
    }
    std::string class_name = workstation.foreground_window_class();
    class_name = class_name.substr(0, class_name.find('\0'));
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
  if (idle_seconds <= IDLE_THRESHOLD) {
    return false;
  }
  // A game or a film played full screen counts as use even without input.
  return !_is_fullscreen_window();
}

}  // namespace halvenor
