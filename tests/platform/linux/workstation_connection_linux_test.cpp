// The workstation's X connection: one for all its queries, and a server that goes away makes the
// queries fail without ending the process; a server that comes back on the same display is used.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/linux_platform.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"
#include "support/env_override.h"
#include "support/fakes.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/virtual_display.h"

// Last: Xlib defines macros such as None, Bool and Status that clash with names in GoogleTest.
#include <X11/Xlib.h>

namespace halvenor::platform {
namespace {

using halvenor::testing::ChildProcess;
using halvenor::testing::EnvOverride;
using halvenor::testing::FakeProcessRunner;
using halvenor::testing::find_on_path;
using halvenor::testing::read_file;
using halvenor::testing::TempDir;
using halvenor::testing::wait_for_file_content;
using halvenor::testing::wait_until;
using namespace std::chrono_literals;

using halvenor::testing::kThreadSanitizer;

// An Xvfb on a display number the test names, so that a new server can take the place of one
// that ended. Servers started with -displayfd (the other tests' ones) take the lowest free
// numbers, so the numbers tried here lie far above them and nobody takes one in between. The
// server's audit log (its standard error) has a line for every client that connects.
class NumberedDisplay {
 public:
  // Nothing when no server came up on `number` (another server holds it, say).
  static std::unique_ptr<NumberedDisplay> start(const std::filesystem::path& xvfb, int number,
                                                const std::string& screen,
                                                const std::filesystem::path& output_dir) {
    const char* path = std::getenv("PATH");
    auto display = std::unique_ptr<NumberedDisplay>(new NumberedDisplay(number));
    display->server_ = std::make_unique<ChildProcess>(
        xvfb,
        std::vector<std::string>{":" + std::to_string(number), "-displayfd", "1", "-audit", "4",
                                 "-noreset", "-nolisten", "tcp", "-screen", "0", screen},
        std::map<std::string, std::string>{{"PATH", path != nullptr ? path : "/usr/bin"}},
        output_dir);
    // The number comes out once the server listens; a server that finds the number taken ends.
    const bool announced = wait_until(
        [&] {
          return wait_for_file_content(display->server_->stdout_path(), "\n", 0ms) ||
                 !display->server_->running();
        },
        30s, 20ms);
    if (!announced || !display->server_->running()) {
      return nullptr;
    }
    // A busy machine may announce the number a moment before connections succeed.
    const bool accepts = wait_until(
        [&] {
          Display* client = XOpenDisplay(display->name().c_str());
          if (client == nullptr) {
            return false;
          }
          XCloseDisplay(client);
          return true;
        },
        20s, 50ms);
    return accepts ? std::move(display) : nullptr;
  }

  // A server on the first free number of a range picked from this process's id.
  static std::unique_ptr<NumberedDisplay> start_on_a_free_number(
      const std::filesystem::path& xvfb, const std::string& screen,
      const std::filesystem::path& output_dir) {
    const int first = 2000 + static_cast<int>(::getpid() % 1000) * 20;
    for (int number = first; number < first + 20; ++number) {
      if (auto display =
              start(xvfb, number, screen, output_dir / ("first-" + std::to_string(number)))) {
        return display;
      }
    }
    return nullptr;
  }

  int number() const { return number_; }
  pid_t pid() const { return server_->pid(); }
  std::string name() const { return ":" + std::to_string(number_); }
  std::string log() const { return read_file(server_->stderr_path()); }

  // Ends the server as the end of a session does, and waits until it is gone.
  void stop() {
    server_->interrupt();
    if (!server_->wait_for_exit(20s)) {
      server_->kill();
    }
  }
  // Ends it at once, stopped or not, and waits until it is gone.
  void kill() { server_->kill(); }

 private:
  explicit NumberedDisplay(int number) : number_(number) {}
  int number_;
  std::unique_ptr<ChildProcess> server_;
};

// The audit lines of clients of this process that connected, in `log` after `from`.
std::vector<std::string> connections_from_here(const std::string& log, std::size_t from) {
  const std::string mine = "pid=" + std::to_string(::getpid()) + " ";
  std::vector<std::string> lines;
  std::istringstream rest(log.substr(from));
  std::string line;
  while (std::getline(rest, line)) {
    if (line.find(" connected from ") != std::string::npos &&
        line.find(mine) != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Whether the thread waits in poll() with no time limit, which is how xcb waits for the answer
// to a request (the probe's own look at the socket does not wait).
bool waits_for_an_answer(pid_t thread) {
  std::istringstream call(read_file("/proc/self/task/" + std::to_string(thread) + "/syscall"));
  std::string number;
  std::string descriptors;
  std::string count;
  std::string timeout;
  call >> number >> descriptors >> count >> timeout;
  return number == std::to_string(SYS_poll) && timeout == "0xffffffff";
}

class LinuxWorkstationConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = find_on_path("Xvfb");
    if (!xvfb_) {
      GTEST_SKIP() << "Xvfb is not installed";
    }
  }

  std::unique_ptr<NumberedDisplay> start(int number, const std::string& screen,
                                         const std::string& label) {
    return NumberedDisplay::start(*xvfb_, number, screen, dir_ / label);
  }

  std::optional<std::filesystem::path> xvfb_;
  TempDir dir_;
  FakeProcessRunner processes_;
};

TEST_F(LinuxWorkstationConnection, EveryQueryGoesOverTheOneConnectionOpenedByTheFirst) {
  auto server = NumberedDisplay::start_on_a_free_number(*xvfb_, "1024x768x24", dir_.path());
  ASSERT_NE(server, nullptr) << "no Xvfb came up";
  EnvOverride display("DISPLAY", server->name());
  const std::size_t before = server->log().size();
  processes_.answer("loginctl", "no\n");
  auto workstation = std::make_unique<LinuxWorkstation>(processes_);

  // A usage pass and a lock check after it, twice, as the agent's threads make them.
  for (int pass = 0; pass < 2; ++pass) {
    const Workstation::Size size = workstation->primary_screen_size();
    EXPECT_EQ(size.width, 1024) << "pass " << pass;
    EXPECT_EQ(size.height, 768) << "pass " << pass;
    EXPECT_NE(workstation->last_input_tick(), 0u) << "pass " << pass;
    EXPECT_FALSE(workstation->foreground_window().has_value()) << "pass " << pass;
    EXPECT_EQ(workstation->session_client_name(), std::optional<std::string>(""))
        << "pass " << pass;
    EXPECT_EQ(workstation->foreground_window_class(), "") << "pass " << pass;
  }
  const std::vector<std::string> connected = connections_from_here(server->log(), before);
  ASSERT_EQ(connected.size(), 1u) << server->log().substr(before);

  // The connection ends with the workstation: the server sees its client go.
  std::smatch client;
  ASSERT_TRUE(std::regex_search(connected[0], client, std::regex("client [0-9]+"))) << connected[0];
  const std::string gone = client.str() + " disconnected";
  workstation.reset();
  EXPECT_TRUE(wait_until([&] { return server->log().find(gone, before) != std::string::npos; }))
      << server->log().substr(before);
}

TEST_F(LinuxWorkstationConnection, ServerThatGoesAwayFailsTheQueriesAndOneThatComesBackAnswers) {
  auto first = NumberedDisplay::start_on_a_free_number(*xvfb_, "1024x768x24", dir_.path());
  ASSERT_NE(first, nullptr) << "no Xvfb came up";
  const int number = first->number();
  EnvOverride display("DISPLAY", first->name());
  processes_.answer("loginctl", "no\n");
  LinuxWorkstation workstation(processes_);
  ASSERT_EQ(workstation.primary_screen_size().width, 1024);

  // The server ends while the connection is held (the session's X server stopping). Xlib's own
  // answer to that would end the whole process; the queries just give their failure values.
  first->stop();
  for (int pass = 0; pass < 2; ++pass) {
    const Workstation::Size size = workstation.primary_screen_size();
    EXPECT_EQ(size.width, 0) << "pass " << pass;
    EXPECT_EQ(size.height, 0) << "pass " << pass;
    EXPECT_EQ(workstation.last_input_tick(), 0u) << "pass " << pass;
    EXPECT_FALSE(workstation.foreground_window().has_value()) << "pass " << pass;
    EXPECT_EQ(workstation.foreground_window_class(), "") << "pass " << pass;
    EXPECT_EQ(workstation.session_client_name(), std::nullopt) << "pass " << pass;
  }

  // A new server on the same display is found by the next query.
  auto second = start(number, "800x600x24", "second");
  ASSERT_NE(second, nullptr) << "no Xvfb came up again on :" << number;
  Workstation::Size size = workstation.primary_screen_size();
  EXPECT_EQ(size.width, 800);
  EXPECT_EQ(size.height, 600);
  EXPECT_NE(workstation.last_input_tick(), 0u);
  EXPECT_EQ(workstation.session_client_name(), std::optional<std::string>(""));

  // A server replaced between two queries: whichever query comes first after it already
  // answers, from the new server (the old connection's socket shows that its server went).
  const struct {
    const char* query;
    std::function<bool(LinuxWorkstation&)> answers;
  } first_queries[] = {
      {"primary_screen_size",
       [](LinuxWorkstation& w) { return w.primary_screen_size().width == 640; }},
      {"last_input_tick", [](LinuxWorkstation& w) { return w.last_input_tick() != 0; }},
      {"session_client_name",
       [](LinuxWorkstation& w) {
         return w.session_client_name() == std::optional<std::string>("");
       }},
  };
  std::unique_ptr<NumberedDisplay> current = std::move(second);
  for (const auto& first_query : first_queries) {
    current->stop();
    current = start(number, "640x480x24", std::string("before-") + first_query.query);
    ASSERT_NE(current, nullptr) << "no Xvfb came up again on :" << number;
    EXPECT_TRUE(first_query.answers(workstation)) << first_query.query;
  }
}

TEST_F(LinuxWorkstationConnection, ServerThatEndsWhileAQueryWaitsFailsThatQueryAlone) {
  if (kThreadSanitizer) {
    // Xlib's I/O error path releases the display's lock and the waiting function releases it
    // once more; ThreadSanitizer stops the test at that double unlock inside libX11.
    GTEST_SKIP() << "Xlib's I/O error path unlocks the display twice";
  }
  auto server = NumberedDisplay::start_on_a_free_number(*xvfb_, "1024x768x24", dir_.path());
  ASSERT_NE(server, nullptr) << "no Xvfb came up";
  const int number = server->number();
  EnvOverride display("DISPLAY", server->name());
  LinuxWorkstation workstation(processes_);
  ASSERT_EQ(workstation.primary_screen_size().width, 1024);

  // The server stops answering, a query sends its request and waits; then the server ends. Only
  // Xlib sees it go, whose own answer would be to end the whole process.
  ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
  std::atomic<pid_t> asking{0};
  Workstation::Size size{-1, -1};
  std::thread query([&] {
    asking = static_cast<pid_t>(::syscall(SYS_gettid));
    size = workstation.primary_screen_size();
  });
  const bool waiting = wait_until([&] { return asking != 0 && waits_for_an_answer(asking); });
  server->kill();
  halvenor::testing::join_within(query, "the query whose server ended");
  ASSERT_TRUE(waiting) << "the query never waited for the server";
  EXPECT_EQ(size.width, 0);
  EXPECT_EQ(size.height, 0);

  // The next query opens a new connection, to the server that has taken the display's place.
  auto next = start(number, "800x600x24", "next");
  ASSERT_NE(next, nullptr) << "no Xvfb came up again on :" << number;
  size = workstation.primary_screen_size();
  EXPECT_EQ(size.width, 800);
  EXPECT_EQ(size.height, 600);
}

TEST_F(LinuxWorkstationConnection, FollowsDisplayWhenItNamesAnotherServer) {
  auto one = NumberedDisplay::start_on_a_free_number(*xvfb_, "1024x768x24", dir_.path());
  ASSERT_NE(one, nullptr) << "no Xvfb came up";
  auto other = start(one->number() + 100, "800x600x24", "other");
  if (!other) {
    other = start(one->number() + 101, "800x600x24", "other-2");
  }
  ASSERT_NE(other, nullptr) << "no second Xvfb came up";
  LinuxWorkstation workstation(processes_);

  const struct {
    std::string display;
    long width;
  } cases[] = {{one->name(), 1024}, {other->name(), 800}, {one->name(), 1024}};
  for (const auto& c : cases) {
    EnvOverride display("DISPLAY", c.display);
    EXPECT_EQ(workstation.primary_screen_size().width, c.width) << c.display;
  }
  EnvOverride none("DISPLAY", std::nullopt);
  EXPECT_EQ(workstation.primary_screen_size().width, 0);
  EXPECT_EQ(workstation.session_client_name(), std::nullopt);
}

}  // namespace
}  // namespace halvenor::platform
