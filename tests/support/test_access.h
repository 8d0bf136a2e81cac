#pragma once

// The tests' way to the private helpers of the classes under test: `access(object).helper()`.
// Each class names its TestAccess specialisation as a friend; these forward, nothing more.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "backend/agent_api.h"
#include "base/test_access.h"
#include "config/agent_config.h"
#include "enforce/agent_monitor.h"

namespace halvenor {

template <>
struct TestAccess<AgentConfig> {
  AgentConfig& object;
  bool _register_if_needed() { return object._register_if_needed(); }
  // Threads waiting for the file-write lock right now.
  int file_write_waiters() const { return object.file_write_waiters_.load(); }
};

template <>
struct TestAccess<AgentAPIClient> {
  AgentAPIClient& object;
  std::vector<std::pair<std::string, std::string>> _headers() const { return object._headers(); }
};

template <>
struct TestAccess<UsageMonitor> {
  UsageMonitor& object;
  void _add_active_seconds(double seconds) { object._add_active_seconds(seconds); }
  std::filesystem::path _get_state_file() const { return object._get_state_file(); }
  std::string _bj_today() const { return object._bj_today(); }
  void _load_state() { object._load_state(); }
  void _save_state() { object._save_state(); }
  void _retry_cached() { object._retry_cached(); }
  bool _is_target_user_active() { return object._is_target_user_active(); }
  bool _is_rdp_session() { return object._is_rdp_session(); }
  bool _is_fullscreen_window() { return object._is_fullscreen_window(); }
  bool _is_idle() { return object._is_idle(); }
  // The session kind is kept per process; each test starts from a fresh process's state.
  static void forget_session_kind() { UsageMonitor::forget_session_kind(); }
};

namespace testing {

template <typename T>
TestAccess<T> access(T& object) {
  return TestAccess<T>{object};
}

}  // namespace testing
}  // namespace halvenor
