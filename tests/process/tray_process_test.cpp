// The agent's tray as a program shows it, on a private session bus with a stand-in for the
// desktop's notification service.
#include <fstream>

#include "process/process_support.h"
#include "support/private_session_bus.h"

namespace halvenor::testing {
namespace {

struct Notice {
  double seconds = 0;  // local time, on the scale of LogLine::seconds
  std::string title;
  std::string text;
};

Notice notice_of(const nlohmann::json& call) {
  // Read through the log's own pattern, which the stamp shares.
  const auto stamp = parse_log_line(call["at"].get<std::string>() + " [INFO] Stand-in: x");
  EXPECT_TRUE(stamp.has_value()) << call.dump();
  return {stamp ? stamp->seconds : 0, call["summary"], call["body"]};
}

TEST(TrayProcessTest, AfterAnUpdateTheNoticeComesBeforeTheGreetingAndTheFlagIsGone) {
  Sandbox sandbox;
  NotificationDesktop bus(sandbox.root());
  fs::create_directories(sandbox.config_dir());
  std::ofstream(sandbox.config_dir() / "upgraded.flag") << "1";

  auto agent = sandbox.start({}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(wait_until([&] { return bus.received().size() >= 2; }, kStartTimeout))
      << read_if_present(sandbox.log_path());
  ASSERT_TRUE(wait_until([&] { return !fs::exists(sandbox.config_dir() / "upgraded.flag"); }));
  const std::string log = read_if_present(sandbox.log_path());
  agent->interrupt();
  EXPECT_EQ(agent->wait_for_exit(kExitTimeout), 0) << read_if_present(sandbox.log_path());

  const auto calls = bus.received();
  ASSERT_EQ(calls.size(), 2u);
  const Notice update = notice_of(calls[0]);
  const Notice greeting = notice_of(calls[1]);
  EXPECT_EQ(update.title, "更新完成");
  EXPECT_EQ(update.text,
            "Halvenor 已完成更新 (" + std::string(HALVENOR_VERSION).substr(0, 8) + ")。");
  EXPECT_EQ(greeting.title, "已启动");
  EXPECT_EQ(greeting.text, "Halvenor 正在守护");

  // The timers start once the overlay runs and never fire early: about 2 and 3 seconds after it.
  const auto started = records_with(parse_log(log), "INFO", "Agent", "Thread 'overlay' started");
  ASSERT_EQ(started.size(), 1u) << log;
  EXPECT_GE(update.seconds - started[0].seconds, 1.9);
  EXPECT_GE(greeting.seconds - started[0].seconds, 2.9);
  EXPECT_LE(greeting.seconds - started[0].seconds, 60.0);
  // No tray host on this bus: the icon waits for one, and the notifications go out all the same.
  EXPECT_EQ(count_of(log, "Tray icon unavailable"), 0u) << log;
  EXPECT_EQ(count_of(log, "notification failed"), 0u) << log;
}

TEST(TrayProcessTest, WithoutASessionBusTheAgentWarnsOnceAndGoesOnEnforcing) {
  Sandbox sandbox;
  fs::create_directories(sandbox.config_dir());
  std::ofstream(sandbox.config_dir() / "upgraded.flag") << "1";
  auto agent = sandbox.start(
      {}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (sandbox.root() / "no-bus").string()}});
  ASSERT_TRUE(
      wait_for_file_content(sandbox.log_path(), "Tray icon unavailable",
                            std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout)));
  // Without an icon the notice is not shown, and the flag goes all the same.
  ASSERT_TRUE(wait_until([&] { return !fs::exists(sandbox.config_dir() / "upgraded.flag"); }));
  EXPECT_TRUE(agent->running());
  agent->interrupt();
  EXPECT_EQ(agent->wait_for_exit(kExitTimeout), 0);
  const std::string log = read_if_present(sandbox.log_path());
  EXPECT_EQ(count_of(log, "[WARNING] Tray:"), 1u) << log;
  EXPECT_EQ(count_of(log, kLockThread), 1u);
}

TEST(TrayProcessTest, ASessionBusThatGoesAwayLeavesTheAgentRunning) {
  Sandbox sandbox;
  NotificationDesktop bus(sandbox.root());
  auto agent = sandbox.start({}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  // The greeting shows that the tray is up on the bus.
  ASSERT_TRUE(wait_until([&] { return !bus.received().empty(); }, kStartTimeout))
      << read_if_present(sandbox.log_path());
  bus.end_bus();
  // GLib ends a process whose bus goes away with SIGTERM unless told not to.
  ASSERT_TRUE(wait_for_file_content(sandbox.log_path(), "The session bus went away",
                                    std::chrono::milliseconds(kWaitLimit)))
      << read_if_present(sandbox.log_path());
  EXPECT_TRUE(agent->running());
  agent->interrupt();
  EXPECT_EQ(agent->wait_for_exit(kExitTimeout), 0) << read_if_present(sandbox.log_path());
  const std::string log = read_if_present(sandbox.log_path());
  EXPECT_EQ(count_of(log, kStopped), 1u) << log;
}

}  // namespace
}  // namespace halvenor::testing
