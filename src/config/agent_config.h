#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/number.h"
#include "base/result.h"
#include "base/test_access.h"
#include "platform/platform.h"

namespace halvenor {

// The five fields that decide locking and display, copied together.
struct StateSnapshot {
  bool is_in_allowed_period = true;
  bool is_over_limit = false;
  std::optional<Number> remaining_minutes = Number::integer(0);  // may be null
  bool dry_run = true;
  bool tamper_detected = false;

  friend bool operator==(const StateSnapshot&, const StateSnapshot&) = default;
};

// A partial update of the snapshot fields: only the members that are set change.
struct StateUpdate {
  std::optional<bool> dry_run = std::nullopt;
  std::optional<bool> is_over_limit = std::nullopt;
  std::optional<bool> tamper_detected = std::nullopt;
  std::optional<std::optional<Number>> remaining_minutes = std::nullopt;
  std::optional<bool> is_in_allowed_period = std::nullopt;
};

// The service day (date in UTC+8) of the clock's present moment.
std::string _bj_today_str(const platform::Clock& clock);

// The backend calls other components make through the configuration. The backend layer owns
// the code (PolicySync) and attaches it when the agent is built, so that the configuration does
// not depend on the layer above it.
class BackendCalls {
 public:
  virtual ~BackendCalls() = default;
  virtual bool load_from_server() = 0;
  virtual bool register_if_needed() = 0;
  virtual bool report_usage(double total_minutes) = 0;
  virtual bool send_heartbeat() = 0;
  virtual bool report_abnormal(const std::string& event_type, const Json& detail) = 0;
  // Success, or why the request did not reach the backend or was refused.
  virtual Result<void> request_extension(std::int64_t minutes) = 0;
  virtual std::pair<bool, std::int64_t> check_extension_status() = 0;
};

// HALVENOR_CONFIG_DIR taken literally (set but empty: the working directory), else ".halvenor"
// in the user's home directory.
std::filesystem::path default_config_dir();

// Everything the agent knows about its configuration and its policy, shared by all components.
class AgentConfig {
 public:
  static constexpr const char* DEFAULT_REMIND_MESSAGE = "时间快到了，请保存你的工作！";

  // Creates the directory, finds the hardware identifier and reads both files. Throws when the
  // directory cannot be created.
  AgentConfig(const platform::Platform& platform, std::filesystem::path config_dir);
  AgentConfig(const AgentConfig&) = delete;
  AgentConfig& operator=(const AgentConfig&) = delete;

  const std::filesystem::path& config_dir() const { return config_dir_; }
  const std::filesystem::path& config_file() const { return config_file_; }
  const std::filesystem::path& cache_file() const { return cache_file_; }
  const std::string& hardware_id() const { return hardware_id_; }
  platform::Clock& clock() const { return clock_; }

  StateSnapshot get_state() const;
  void update_state(const StateUpdate& update);

  void save_local();
  void _save_cache();
  bool _is_cache_expired() const;

  // Takes a policy fetched at `fetched`: every field changes together under `_lock`, members of
  // the wrong type are reported, and the policy is saved as the offline cache.
  void accept_policy(const Json& policy, platform::UtcTime fetched);

  // Runs `write` while holding the file-write lock, the one this configuration holds around
  // each of its own whole-file writes of config.json and policy_cache.json: a read-modify-write
  // done elsewhere inside it never interleaves with them. `write` must not call save_local or
  // _save_cache.
  template <typename Write>
  auto with_file_write_lock(Write write) -> decltype(write()) {
    const std::unique_lock guard = lock_file_writes();
    return write();
  }

  // The backend calls, owned by the backend layer and attached once, before any thread starts.
  // Until then every call fails.
  void attach_backend(std::unique_ptr<BackendCalls> backend) { backend_ = std::move(backend); }
  // Registers the device when needed, fetches the policy and saves it; keeps the known policy
  // when the backend cannot be reached. True when there is a policy the agent may use.
  bool load_from_server() { return backend_ && backend_->load_from_server(); }
  bool report_usage(double total_minutes) {
    return backend_ && backend_->report_usage(total_minutes);
  }
  bool send_heartbeat() { return backend_ && backend_->send_heartbeat(); }
  bool report_abnormal(const std::string& event_type, const Json& detail) {
    return backend_ && backend_->report_abnormal(event_type, detail);
  }
  Result<void> request_extension(std::int64_t minutes) {
    if (!backend_) {
      return Result<void>::failure("no backend is attached");
    }
    return backend_->request_extension(minutes);
  }
  std::pair<bool, std::int64_t> check_extension_status() {
    return backend_ ? backend_->check_extension_status() : std::pair<bool, std::int64_t>{false, 0};
  }

  // Guards the snapshot, the text and number fields and the assignment of a fetched policy.
  // Never held across file or network access. Declared before the fields that it guards.
  mutable std::recursive_mutex _lock;

  // Local configuration (config.json).
  Guarded<std::string> backend_url{_lock, ""};
  Guarded<std::string> device_id{_lock, ""};
  Guarded<std::string> device_name{_lock, ""};
  Guarded<std::string> target_username{_lock, ""};
  Guarded<std::string> update_source{_lock, ""};
  Guarded<std::string> nas_username{_lock, ""};
  Guarded<std::string> nas_password{_lock, ""};  // clear text, in memory only

  // Policy state and the local settings saved with it (policy_cache.json).
  Guarded<Number> daily_limit{_lock, Number::integer(120)};
  Guarded<std::string> allowed_start{_lock, "17:00"};
  Guarded<std::string> allowed_end{_lock, "21:00"};
  std::atomic<int> remind_before_minutes{5};
  Guarded<std::string> remind_message{_lock, DEFAULT_REMIND_MESSAGE};
  Guarded<Number> temp_extension_minutes{_lock, Number::integer(0)};
  std::atomic<bool> dry_run{true};
  Guarded<Number> idle_threshold_minutes{_lock, Number::integer(3)};
  Guarded<Number> usage_report_interval_seconds{_lock, Number::integer(120)};
  std::atomic<bool> offline_lock_enabled{true};
  Guarded<Number> offline_ttl_hours{_lock, Number::integer(24)};
  std::atomic<bool> is_in_allowed_period{true};
  std::atomic<bool> is_over_limit{false};
  Guarded<std::optional<Number>> remaining_minutes{_lock, Number::integer(0)};
  std::atomic<bool> paused{false};
  std::atomic<int> pauses_today{0};
  std::atomic<int> pause_limit_per_day{3};
  // A pause ends by itself after this many minutes; 0: it lasts until the child ends it.
  std::atomic<int> max_pause_minutes{0};

  // Whether a policy has been taken, from policy_cache.json at start or from the backend. Until
  // then the policy fields hold their starting values, which say nothing about this child's day
  // (no time left, among them).
  std::atomic<bool> policy_known{false};

  // Run-time state.
  Guarded<std::string> current_username{_lock, ""};
  std::atomic<bool> tamper_detected{false};
  Guarded<std::optional<platform::UtcTime>> _last_policy_fetch{_lock, std::nullopt};
  std::atomic<bool> _debug{false};

 private:
  friend struct TestAccess<AgentConfig>;

  // True when the device is registered (registering it now if it is not yet).
  bool _register_if_needed() { return backend_ && backend_->register_if_needed(); }
  // Applies a fetched policy under `_lock`; returns what to complain about once it is released.
  std::vector<std::string> apply_policy(const Json& policy);
  void save_cache_at(platform::UtcTime now);
  void _load_local();
  void _load_cache();
  // Writes `document` as the file; the caller holds file_write_lock_.
  Result<void> write_json_file(const std::filesystem::path& path, const Json& document);
  // Takes file_write_lock_, counting the threads that wait for it: a test can then tell that a
  // writer has reached the lock without timing it.
  std::unique_lock<std::mutex> lock_file_writes() {
    ++file_write_waiters_;
    std::unique_lock guard(file_write_lock_);
    --file_write_waiters_;
    return guard;
  }

  platform::Clock& clock_;
  platform::SecretProtector& secrets_;
  logging::Logger logger_{"Config"};
  std::filesystem::path config_dir_;
  std::filesystem::path config_file_;
  std::filesystem::path cache_file_;
  // Held around every whole-file write of config.json or policy_cache.json, so that writes from
  // several threads never interleave. Taken before `_lock` when both are held.
  std::mutex file_write_lock_;
  std::atomic<int> file_write_waiters_{0};
  std::string hardware_id_;
  std::unique_ptr<BackendCalls> backend_;
};

}  // namespace halvenor
