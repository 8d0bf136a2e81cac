// The agent's tray as a program shows it, on a private session bus with a stand-in for the
// desktop's notification service.
#include <fstream>

#include "process/process_support.h"
#include "support/private_session_bus.h"

namespace halvenor::testing {
namespace {

// A session bus of the test's own, and on it a notification service that writes down every
// notification it is given.
class PrivateDesktopBus {
 public:
  explicit PrivateDesktopBus(const fs::path& folder)
      : bus_(folder / "session-bus"), record_(folder / "notifications.txt") {
    service_ = std::make_unique<ChildProcess>(
        HALVENOR_NOTIFICATION_SERVICE_PATH, std::vector<std::string>{record_.string()},
        std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                                           {"LANG", "C.UTF-8"}},
        folder / "notification-service");
    EXPECT_TRUE(wait_for_file_content(record_, "ready\n", std::chrono::milliseconds(kWaitLimit)))
        << "the notification service";
  }
  ~PrivateDesktopBus() { service_->kill(); }

  const std::string& address() const { return bus_.address(); }
  // The session goes away under the agent, as when the desktop restarts.
  void end_bus() { bus_.kill(); }
  // The notifications so far, as "{local time}\t{title}\t{text}" lines.
  std::vector<std::string> notifications() const {
    std::vector<std::string> lines = lines_of(complete_lines(read_if_present(record_)));
    if (!lines.empty() && lines.front() == "ready") {
      lines.erase(lines.begin());
    }
    return lines;
  }

 private:
  PrivateSessionBus bus_;
  fs::path record_;
  std::unique_ptr<ChildProcess> service_;
};

struct Notice {
  double seconds = 0;  // local time, on the scale of LogLine::seconds
  std::string title;
  std::string text;
};

Notice notice_of(const std::string& line) {
  const auto first_tab = line.find('\t');
  const auto second_tab = line.find('\t', first_tab + 1);
  // Read through the log's own pattern, which the stamp shares.
  const auto stamp = parse_log_line(line.substr(0, first_tab) + " [INFO] Stand-in: x");
  EXPECT_TRUE(stamp.has_value()) << line;
  return {stamp ? stamp->seconds : 0, line.substr(first_tab + 1, second_tab - first_tab - 1),
          line.substr(second_tab + 1)};
}

TEST(TrayProcessTest, AfterAnUpdateTheNoticeComesBeforeTheGreetingAndTheFlagIsGone) {
  Sandbox sandbox;
  PrivateDesktopBus bus(sandbox.root());
  fs::create_directories(sandbox.config_dir());
  std::ofstream(sandbox.config_dir() / "upgraded.flag") << "1";

  auto agent = sandbox.start({}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(wait_until([&] { return bus.notifications().size() >= 2; }, kStartTimeout))
      << read_if_present(sandbox.log_path());
  ASSERT_TRUE(wait_until([&] { return !fs::exists(sandbox.config_dir() / "upgraded.flag"); }));
  const std::string log = read_if_present(sandbox.log_path());
  agent->interrupt();
  EXPECT_EQ(agent->wait_for_exit(kExitTimeout), 0) << read_if_present(sandbox.log_path());

  const auto lines = bus.notifications();
  ASSERT_EQ(lines.size(), 2u);
  const Notice update = notice_of(lines[0]);
  const Notice greeting = notice_of(lines[1]);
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
  PrivateDesktopBus bus(sandbox.root());
  auto agent = sandbox.start({}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  // The greeting shows that the tray is up on the bus.
  ASSERT_TRUE(wait_until([&] { return !bus.notifications().empty(); }, kStartTimeout))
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
