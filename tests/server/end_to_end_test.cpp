// The real agent against the real server, as a family has them: the agent reports its use, the
// server's remaining time falls, the day runs out and the agent locks after its grace period; the
// child asks for more time with the overlay's button and the parent's approval on the web page
// releases the lock; a clock set back shows on the page as a tamper event.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time_text.h"
#include "process/process_support.h"
#include "server/server_fixture.h"
#include "server/server_process.h"
#include "support/private_session_bus.h"
#include "support/sanitizers.h"
#include "support/tray_host_double_linux.h"
#include "support/virtual_display.h"
#include "support/x11_window.h"

namespace halvenor::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStepLimit = 120s;
const char* const kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The parent's side: the web page's calls, signed in with the server's password.
class Parent {
 public:
  explicit Parent(int port) : client_(port) {
    const Answer signed_in = client_.sign_in();
    EXPECT_EQ(signed_in.status, 200) << signed_in.text;
  }
  Json overview() {
    const Answer answer = client_.get("/api/parent/overview");
    EXPECT_EQ(answer.status, 200) << answer.text;
    return answer.status == 200 ? answer.data() : Json::object();
  }
  // The one device, once the agent has registered it.
  std::optional<Json> device() {
    const Json data = overview();
    if (!data.contains("devices") || data["devices"].empty()) {
      return std::nullopt;
    }
    return data["devices"][0];
  }
  void set_policy(const std::string& device_id, const Json& policy) {
    const Answer answer =
        client_.put("/api/parent/devices/" + device_id + "/policy", policy.dump(), client_.csrf());
    ASSERT_EQ(answer.status, 200) << answer.text;
  }
  void approve(std::int64_t request, int minutes) {
    const Answer answer =
        client_.post("/api/parent/extensions/" + std::to_string(request) + "/approve",
                     Json{{"minutes", minutes}}.dump(), client_.csrf());
    ASSERT_EQ(answer.status, 200) << answer.text;
  }

 private:
  Client client_;
};

// A tool run on the private display, its standard output once it has ended.
std::string run_on_display(const fs::path& tool, const std::vector<std::string>& arguments,
                           const std::string& display, const fs::path& folder) {
  static int runs = 0;
  // A UTF-8 locale, so that the Chinese titles of the windows read as they are.
  ChildProcess child(tool, arguments,
                     {{"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}},
                     folder / ("tool-" + std::to_string(++runs)));
  EXPECT_TRUE(child.wait_for_exit(kExitTimeout).has_value()) << tool << " did not end";
  return read_file(child.stdout_path());
}

Json whole_days() {
  Json periods = Json::object();
  for (const char* day :
       {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"}) {
    periods[day] = {{"start", "00:00"}, {"end", "00:00"}};
  }
  return periods;
}

// The agent's world: the child's account, the session's lock recorded, and a day already all
// but used up (59.5 of 60 minutes), reported on every counted pass.
void prepare_agent(Sandbox& sandbox, int server_port, const fs::path& locks) {
  sandbox.install_tool("whoami", "#!/bin/sh\necho kid\n");
  sandbox.install_tool("loginctl",
                       "#!/bin/sh\n"
                       "if [ \"$1\" = lock-session ]; then date +%s.%N >> '" +
                           locks.string() +
                           "'; fi\n"
                           "if [ \"$1\" = show-session ]; then echo no; fi\n");
  write_file(sandbox.config_dir() / "config.json",
             R"({"backend_url": "http://127.0.0.1:)" + std::to_string(server_port) + R"("})");
  write_file(sandbox.config_dir() / "monitor_state.json",
             R"({"date": ")" + service_day(std::chrono::system_clock::now()) +
                 R"(", "total_seconds": 3570.0})");
  // Without input events the idle probe would soon call the child away.
  write_file(sandbox.config_dir() / "policy_cache.json",
             R"({"idle_threshold_minutes": 100000, "usage_report_interval_seconds": 10})");
}

// The server with its administrator password, in a private world for the agent. The whole system
// runs in the development build: the sanitizer passes run the server's and the agent's code
// through their own tests, and the clock test preloads libfaketime, which the sanitizers'
// runtimes refuse to follow.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kAddressSanitizer || kThreadSanitizer) {
      GTEST_SKIP() << "the development build runs the whole system";
    }
    server_ = std::make_unique<ServerProcess>(
        sandbox.root() / "server", sandbox.root() / "server-output",
        std::map<std::string, std::string>{{"HALVENOR_ADMIN_PASSWORD", kAdminPassword}});
    ASSERT_NE(server_->port(), 0);
  }
  void TearDown() override {
    if (server_) {
      server_->child().interrupt();
      EXPECT_EQ(server_->child().wait_for_exit(kWait), 0);
    }
  }

  ServerProcess& server() { return *server_; }
  // A private display and the xdotool that drives it.
  void start_display() {
    const auto xvfb = find_on_path("Xvfb");
    const auto tool = find_on_path("xdotool");
    ASSERT_TRUE(xvfb && tool) << "Xvfb and xdotool are needed (scripts/setup.sh installs them)";
    xdotool = *tool;
    display = std::make_unique<VirtualDisplay>(*xvfb, sandbox.root() / "xvfb");
    ASSERT_FALSE(display->name().empty());
  }
  // The first Ctrl+C stops the agent's work; the overlay keeps the process, the second ends it.
  void stop_agent(ChildProcess& agent, bool with_overlay) {
    agent.interrupt();
    if (with_overlay) {
      ASSERT_TRUE(wait_for_file_content(sandbox.log_path(), "Agent stopped.", kExitTimeout));
      agent.interrupt();
    }
    EXPECT_EQ(agent.wait_for_exit(kExitTimeout), 0);
  }

  Sandbox sandbox;
  fs::path xdotool;
  std::unique_ptr<VirtualDisplay> display;

 private:
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(EndToEnd, UsageRunsOutTheAgentLocksAndTheParentsGrantReleasesIt) {
  Parent parent(server().port());
  start_display();
  const fs::path locks = sandbox.root() / "locks.txt";
  prepare_agent(sandbox, server().port(), locks);
  auto agent = sandbox.start({}, {{"DISPLAY", display->name()}});

  // The agent registers; the parent gives the device an hour a day, enforced all day.
  std::optional<Json> device;
  ASSERT_TRUE(eventually([&] { return (device = parent.device()).has_value(); }, kStepLimit))
      << read_if_present(sandbox.log_path());
  const std::string device_id = (*device)["device_id"];
  EXPECT_EQ((*device)["target_username"], "kid");
  parent.set_policy(device_id,
                    {{"daily_limit", 60}, {"dry_run", false}, {"periods", whole_days()}});

  // The reports bring the remaining time down to nothing, one pass at a time.
  std::vector<double> remaining;
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = parent.device();
        if (!now) {
          return false;
        }
        const double left = (*now)["today"]["remaining_minutes"].get<double>();
        if (remaining.empty() || left != remaining.back()) {
          remaining.push_back(left);
        }
        return (*now)["today"]["is_over_limit"].get<bool>();
      },
      kStepLimit))
      << read_if_present(sandbox.log_path());
  ASSERT_GE(remaining.size(), 2U) << "the remaining time never fell step by step";
  for (std::size_t i = 1; i < remaining.size(); ++i) {
    EXPECT_LT(remaining[i], remaining[i - 1]);
  }
  EXPECT_EQ(remaining.back(), 0);

  // The agent takes the verdict at its next refresh and locks once the grace period is over.
  ASSERT_TRUE(eventually([&] { return !read_if_present(locks).empty(); }, kStepLimit))
      << read_if_present(sandbox.log_path());
  const std::string log_at_lock = read_file(sandbox.log_path());
  EXPECT_NE(log_at_lock.find("s grace period begins"), std::string::npos);

  // The child presses "申请延长 15 分钟" on the overlay: the button sits at the overlay's left.
  std::string window;
  ASSERT_TRUE(eventually(
      [&] {
        const auto found =
            run_on_display(xdotool, {"search", "--onlyvisible", "--name", "^Halvenor$"},
                           display->name(), sandbox.root());
        window = found.substr(0, found.find('\n'));
        return !window.empty();
      },
      kStepLimit))
      << "the overlay never showed";
  run_on_display(xdotool, {"mousemove", "--window", window, "40", "16", "click", "1"},
                 display->name(), sandbox.root());
  std::optional<std::int64_t> request;
  ASSERT_TRUE(eventually(
      [&] {
        const Json pending = parent.overview()["pending"];
        if (!pending.empty()) {
          request = pending[0]["id"].get<std::int64_t>();
          EXPECT_EQ(pending[0]["requested_minutes"], 15);
        }
        return request.has_value();
      },
      kStepLimit))
      << read_if_present(sandbox.log_path());

  // The parent grants 20 minutes on the page; the agent's next refresh releases the lock.
  parent.approve(*request, 20);
  ASSERT_TRUE(eventually(
      [&] {
        return read_if_present(sandbox.log_path()).find("Lock released") != std::string::npos;
      },
      kStepLimit))
      << read_if_present(sandbox.log_path());
  const Json granted = *parent.device();
  EXPECT_EQ(granted["today"]["granted_minutes"], 20);
  EXPECT_EQ(granted["today"]["is_over_limit"], false);

  stop_agent(*agent, true);
}

// A visible window of the agent's on the private display, by its whole title; "" when none shows
// within the step's limit. Every named window is asked for its title: xdotool's own search reads
// the Latin-1 WM_NAME, in which Tk's Chinese titles do not match.
std::string window_titled(const fs::path& xdotool, const std::string& display,
                          const std::string& title, const fs::path& folder) {
  std::string window;
  eventually(
      [&] {
        const std::string found =
            run_on_display(xdotool, {"search", "--onlyvisible", "--name", "."}, display, folder);
        for (const std::string& candidate : lines_of(found)) {
          const std::string name =
              run_on_display(xdotool, {"getwindowname", candidate}, display, folder);
          if (name == title + "\n") {
            window = candidate;
            return true;
          }
        }
        return false;
      },
      kStepLimit);
  return window;
}

// Whether no visible window has the title (a window on its way out may still be listed for a
// moment, so the test waits for this).
bool no_window_titled(const fs::path& xdotool, const std::string& display, const std::string& title,
                      const fs::path& folder) {
  return eventually(
      [&] {
        const std::string found =
            run_on_display(xdotool, {"search", "--onlyvisible", "--name", "."}, display, folder);
        for (const std::string& candidate : lines_of(found)) {
          if (run_on_display(xdotool, {"getwindowname", candidate}, display, folder) ==
              title + "\n") {
            return false;
          }
        }
        return true;
      },
      kStepLimit);
}

// The tray's "管理员设置" asks for the administrator password, which the server checks: its own
// password opens the settings, another is refused with an error box.
TEST_F(EndToEnd, TheTraysPasswordGateTakesTheServersPasswordOnly) {
  start_display();
  PrivateSessionBus bus(sandbox.root() / "bus");
  TrayHostDouble host(bus.address());
  ASSERT_EQ(host.failure(), "");
  host.appear();
  prepare_agent(sandbox, server().port(), sandbox.root() / "locks.txt");
  auto agent = sandbox.start(
      {}, {{"DISPLAY", display->name()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  ASSERT_TRUE(eventually([&] { return !host.registrations().empty(); }, kStepLimit))
      << read_if_present(sandbox.log_path());
  const std::string item = host.registrations()[0].service;

  struct Case {
    std::string password;
    bool opens;
  };
  for (const Case& c : {Case{"not the password", false}, Case{kAdminPassword, true}}) {
    SCOPED_TRACE(c.password);
    ASSERT_TRUE(click_menu_item(host, item, "管理员设置"));
    const std::string prompt =
        window_titled(xdotool, display->name(), "Halvenor 验证", sandbox.root());
    ASSERT_FALSE(prompt.empty()) << read_if_present(sandbox.log_path());
    // The prompt takes the keyboard itself, a moment after it shows: X's input focus comes to
    // it in the same step in which its entry takes the focus inside it. Keys typed before that
    // would be lost.
    ASSERT_TRUE(eventually(
        [&] {
          return run_on_display(xdotool, {"getwindowfocus"}, display->name(), sandbox.root()) ==
                 prompt + "\n";
        },
        kStepLimit))
        << "the prompt never took the keyboard";
    run_on_display(xdotool, {"type", "--delay", "30", c.password}, display->name(), sandbox.root());
    run_on_display(xdotool, {"key", "Return"}, display->name(), sandbox.root());
    const std::string verdict =
        std::string("Tray: admin auth verified=") + (c.opens ? "True" : "False");
    ASSERT_TRUE(wait_for_file_content(sandbox.log_path(), verdict, kStepLimit))
        << read_if_present(sandbox.log_path());
    // The settings window, or the error box; either is closed as a window manager would.
    const std::string shown = c.opens ? "Halvenor 管理员设置" : "密码错误";
    EXPECT_FALSE(window_titled(xdotool, display->name(), shown, sandbox.root()).empty())
        << shown << " did not show";
    EXPECT_TRUE(close_window_titled(display->name(), shown, kStepLimit));
    ASSERT_TRUE(no_window_titled(xdotool, display->name(), shown, sandbox.root()));
  }
  EXPECT_EQ(read_file(sandbox.log_path()).find(kAdminPassword), std::string::npos)
      << "the password reached the agent's log";
  EXPECT_NE(server().output().find("Wrong administrator password"), std::string::npos);

  stop_agent(*agent, true);
}

// The agent's wall clock, set back ten minutes while its monotonic clock runs on, as a child
// changing the time would: the detector's report reaches the parent's page.
TEST_F(EndToEnd, AClockSetBackShowsOnTheParentsPage) {
  ASSERT_TRUE(fs::exists(kFakeTime)) << kFakeTime << " is needed (scripts/setup.sh installs it)";
  Parent parent(server().port());
  prepare_agent(sandbox, server().port(), sandbox.root() / "locks.txt");
  const fs::path offset = sandbox.root() / "clock-offset";
  write_file(offset, "+0");
  auto agent = sandbox.start({}, {{"LD_PRELOAD", kFakeTime},
                                  {"FAKETIME_TIMESTAMP_FILE", offset.string()},
                                  {"FAKETIME_NO_CACHE", "1"},
                                  {"DONT_FAKE_MONOTONIC", "1"}});
  ASSERT_TRUE(eventually([&] { return parent.device().has_value(); }, kStepLimit))
      << read_if_present(sandbox.log_path());
  ASSERT_TRUE(
      wait_for_file_content(sandbox.log_path(), "Time tamper detector started", kStartTimeout));
  // Before the detector's first look, a minute after its start.
  write_file(offset, "-600");

  Json event;
  ASSERT_TRUE(eventually(
      [&] {
        const Json events = parent.overview()["events"];
        if (events.empty()) {
          return false;
        }
        event = events[0];
        return true;
      },
      kStepLimit))
      << read_if_present(sandbox.log_path());
  EXPECT_EQ(event["event_type"], "time_tamper");
  const Json detail = Json::parse(event["detail"].get<std::string>());
  EXPECT_NEAR(detail["delta_seconds"].get<double>(), 600, 5);
  EXPECT_NE(read_file(sandbox.log_path()).find("Time tamper detected!"), std::string::npos);

  stop_agent(*agent, false);
}

}  // namespace
}  // namespace halvenor::testing
