// The agent with its overlay on a private X display and no session bus: the first Ctrl+C stops
// the agent's work, the overlay keeps the process, and a second Ctrl+C ends that wait with exit
// code 0.

#include <gtest/gtest.h>

#include "process/process_support.h"
#include "support/backend_double.h"
#include "support/virtual_display.h"

namespace halvenor::testing {
namespace {

TEST(AgentWithOverlay, SecondInterruptAfterTheStopEndsTheProcess) {
  const auto xvfb = find_on_path("Xvfb");
  if (!xvfb) {
    GTEST_SKIP() << "Xvfb is missing";
  }
  Sandbox sandbox;
  VirtualDisplay display(*xvfb, sandbox.root() / "xvfb");
  ASSERT_FALSE(display.name().empty()) << "the private X server did not come up";
  BackendDouble backend;
  backend.answer("POST", "/api/agent/register", {200, R"({"data": {"device_id": "dev-1"}})"});
  // Within the reminder lead, so that the window is up.
  backend.answer("GET", "/api/agent/policy",
                 {200, R"({"data": {"daily_limit": 120, "dry_run": true, )"
                       R"("is_in_allowed_period": true, "is_over_limit": false, )"
                       R"("remaining_minutes": 3}})"});
  backend.answer("POST", "/api/agent/heartbeat", {200, "{}"});
  write_file(sandbox.config_dir() / "config.json",
             R"({"backend_url": ")" + backend.url() + R"("})");

  // No session bus: the tray is unavailable. GLib would start a bus of its own through
  // dbus-launch, forking the agent with its threads running, and the fork could hang the main
  // thread before it ever saw the interrupts; the stand-in tells whether it was asked.
  const fs::path launched = sandbox.root() / "dbus-launch-started";
  sandbox.install_tool("dbus-launch",
                       "#!/bin/sh\necho \"$@\" > '" + launched.string() + "'\nexit 1\n");
  auto agent = sandbox.start({}, {{"DISPLAY", display.name()}});
  ASSERT_TRUE(wait_for_file_content(sandbox.log_path(), "Overlay window created", kStartTimeout))
      << read_if_present(sandbox.log_path()) << read_if_present(agent->stderr_path());

  agent->interrupt();
  // Logged by the main thread once it has dealt with the first interrupt; the overlay thread
  // keeps the process from here on.
  ASSERT_TRUE(wait_for_file_content(sandbox.log_path(), "Agent stopped.", kExitTimeout))
      << read_if_present(sandbox.log_path());
  agent->interrupt();
  ASSERT_EQ(agent->wait_for_exit(kExitTimeout), 0) << read_if_present(agent->stderr_path());

  const std::string log = read_file(sandbox.log_path());
  EXPECT_EQ(count_of(log, kStopping), 1u) << log;
  EXPECT_EQ(count_of(log, kStopped), 1u) << log;
  EXPECT_EQ(count_of(log, "[WARNING] Tray: Tray icon unavailable"), 1u) << log;
  EXPECT_FALSE(fs::exists(launched)) << "dbus-launch was started: " << read_file(launched);
}

}  // namespace
}  // namespace halvenor::testing
