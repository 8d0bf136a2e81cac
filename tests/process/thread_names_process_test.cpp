// The running agent's threads carry names, so that a person looking at a busy or stuck agent
// (top -H, ps -L, a debugger) sees which part of it is which.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "process/process_support.h"
#include "support/backend_double.h"
#include "support/virtual_display.h"

namespace halvenor::testing {
namespace {

// The names the system keeps for the threads of process `pid` (/proc/PID/task/*/comm).
std::multiset<std::string> thread_names_of(pid_t pid) {
  std::multiset<std::string> names;
  std::error_code error;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    std::string name = read_if_present(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') {
      name.pop_back();
    }
    names.insert(name);
  }
  return names;
}

TEST(ThreadNames, TheOverlayAndEveryWorkerRunUnderTheirNames) {
  // The overlay thread lives on only while it has a window, so the agent gets a display.
  const auto xvfb = find_on_path("Xvfb");
  ASSERT_TRUE(xvfb.has_value()) << "the overlay's window needs Xvfb (scripts/setup.sh installs it)";
  Sandbox sandbox;
  VirtualDisplay display(*xvfb, sandbox.root() / "xvfb");
  ASSERT_FALSE(display.name().empty()) << "the private X server did not come up";
  BackendDouble backend;
  backend.answer("POST", "/api/agent/register", {200, R"({"data": {"device_id": "dev-1"}})"});
  backend.answer("GET", "/api/agent/policy",
                 {200, R"({"data": {"daily_limit": 120, "dry_run": true, )"
                       R"("is_in_allowed_period": true, "is_over_limit": false, )"
                       R"("remaining_minutes": 3}})"});
  backend.answer("POST", "/api/agent/heartbeat", {200, "{}"});
  write_file(sandbox.config_dir() / "config.json",
             R"({"backend_url": ")" + backend.url() + R"("})");

  auto agent = sandbox.start({}, {{"DISPLAY", display.name()}});
  ASSERT_TRUE(wait_for_file_content(sandbox.log_path(), "Overlay window created", kStartTimeout))
      << read_if_present(sandbox.log_path()) << read_if_present(agent->stderr_path());
  // Each thread names itself first thing, which may come a moment after the main thread has
  // logged its start.
  const std::vector<std::string> expected = {"overlay",   "monitor",  "lock",
                                             "heartbeat", "detector", "extension"};
  std::multiset<std::string> names;
  const bool all_named = eventually(
      [&] {
        names = thread_names_of(agent->pid());
        for (const std::string& name : expected) {
          if (names.count(name) == 0) {
            return false;
          }
        }
        return true;
      },
      kStartTimeout);
  // (A thread that a named thread starts inherits the name: Tcl's helper threads, started by the
  // overlay's, carry "overlay" too. So each name is looked for, not counted.)
  for (const std::string& name : expected) {
    EXPECT_NE(names.count(name), 0u)
        << name << " missing among " << ::testing::PrintToString(names) << "\n"
        << read_if_present(sandbox.log_path());
  }
  EXPECT_TRUE(all_named);

  // Ended as an agent with a window ends: the first Ctrl+C stops the work, the second the wait
  // for the overlay.
  agent->interrupt();
  ASSERT_TRUE(wait_for_file_content(sandbox.log_path(), "Agent stopped.", kExitTimeout))
      << read_if_present(sandbox.log_path());
  agent->interrupt();
  ASSERT_EQ(agent->wait_for_exit(kExitTimeout), 0) << read_if_present(agent->stderr_path());
}

}  // namespace
}  // namespace halvenor::testing
