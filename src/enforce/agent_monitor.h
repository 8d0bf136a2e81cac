#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/logging.h"
#include "base/test_access.h"
#include "config/agent_config.h"
#include "platform/platform.h"

namespace halvenor {

class CacheManager;

// Tick of the last keyboard or mouse input of the session (0 when it cannot be read).
std::uint32_t get_last_input_time(platform::Workstation& workstation);

// Milliseconds from `last_input` to `now` on the wrapping 32-bit tick clock. The difference is
// taken modulo 2^32, so that a wrap of the counter between the two still gives the true small
// difference. A last input that lies after `now` (input that came while the probe asked, or a
// probe that reads its own, later tick) is no idle time at all: its difference would wrap to
// about 49.7 days. Differences from 2^31 up count as such.
constexpr std::uint32_t idle_milliseconds(std::uint32_t last_input, std::uint32_t now) {
  const std::uint32_t difference = now - last_input;  // unsigned arithmetic is modulo 2^32
  return difference >= 0x8000'0000u ? 0u : difference;
}

// Counts the child's active use per service day, keeps the count across restarts, reminds the
// child before the allowance runs out, reports the day's total and replays what could not be
// delivered.
class UsageMonitor {
 public:
  static constexpr int CHECK_INTERVAL = 10;
  static constexpr int NOTIFICATION_SECONDS = 5;

  // Loads today's count from monitor_state.json.
  UsageMonitor(AgentConfig& config, CacheManager& cache, platform::Platform& platform);

  // Seconds without input after which the child counts as away; fixed when the monitor is built
  // (from the configuration, so not a compile-time constant).
  const double idle_threshold;
  // Counted seconds between usage reports; fixed when the monitor is built.
  const double report_interval;

  void run();
  void stop() { running = false; }
  // One pass: the change of service day, user, idle and pause checks, counting, saving,
  // reminders, report, replay. A failure escapes to the caller.
  void run_pass();

  // The day's active minutes; safe from any thread.
  double get_active_minutes() const;

  std::atomic<bool> running{true};
  // Touched by the monitor's own thread only.
  bool is_active = false;
  double last_report_seconds = 0.0;

 private:
  friend struct TestAccess<UsageMonitor>;

  void _add_active_seconds(double seconds);
  // When the service day is no longer the one the count belongs to: the count, the reported
  // part of it and the announced reminders start again from zero, and so does the pause budget
  // (a pause left on at midnight ends).
  void _start_new_service_day_if_due();
  std::filesystem::path _get_state_file() const;
  // The service day of now (service_day of the clock's present moment).
  std::string _bj_today() const;
  void _load_state();
  void _save_state();
  void _retry_cached();

  bool _is_target_user_active();
  // Whether this is a Remote Desktop session; asked once per process and kept.
  bool _is_rdp_session();
  bool _is_fullscreen_window();
  bool _is_idle();

  // Forgets the kept session kind, so that tests can start from a fresh process's state.
  static void forget_session_kind();

  // Ends a pause that has lasted the policy's longest pause.
  void _end_pause_if_too_long();

  void remind(int remaining_minutes);
  void report_if_due();

  AgentConfig& config_;
  CacheManager& cache_;
  platform::Platform& platform_;
  logging::Logger logger_{"Monitor"};
  mutable std::mutex _seconds_lock;
  double total_seconds_ = 0.0;
  // The service day that total_seconds_ counts: today's when the monitor was built (a saved
  // count of another day is not loaded). Touched by the monitor's own thread only.
  std::string count_day_;
  std::set<int> announced_;
  // When the monitor first saw the pause that is on now (monotonic seconds); the monitor's own
  // thread only.
  std::optional<double> pause_seen_since_;
};

}  // namespace halvenor
