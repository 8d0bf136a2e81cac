/*
 * Starts a dbus-daemon and, for NotificationDesktop, a notification service on that bus, as child
 * processes that keep their files in the folder the test passes in. Each constructor starts its
 * child and then waits for a known text in a file, so a constructor that returns means the child
 * is ready, and a wait that fails throws with the child's stderr. The service finds the bus
 * through its environment, so the bus has to be up first. Notifications come back through the
 * record file, not over the bus.
 */
#include "support/private_session_bus.h"

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/bounded_wait.h"
#include "support/temp_dir.h"

namespace halvenor::testing {

PrivateSessionBus::PrivateSessionBus(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path socket = folder / "bus";
  const std::filesystem::path config = folder / "bus.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the daemon is started with it.
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + socket.string() +
                               R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  daemon_ = std::make_unique<ChildProcess>(
      "/usr/bin/dbus-daemon",
      std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--print-address=1"},
      std::map<std::string, std::string>{}, folder / "bus-output");
  // The address is printed once the daemon listens.
  if (!wait_for_file_content(daemon_->stdout_path(), "unix:", kWaitLimit)) {
    // A constructor that throws never gets its destructor run; what becomes of the child then
    // rests with the daemon_ member alone.
    throw std::runtime_error("dbus-daemon did not start: " +
                             read_if_present(daemon_->stderr_path()));
  }
  // Built from the socket path, because the address the daemon prints can carry a guid after it.
  address_ = "unix:path=" + socket.string();
}

PrivateSessionBus::~PrivateSessionBus() {
  // After an earlier kill() this asks the same child to end a second time, so ChildProcess::kill
  // has to accept that.
  kill();
}

void PrivateSessionBus::kill() {
  daemon_->kill();
}

NotificationDesktop::NotificationDesktop(const std::filesystem::path& folder)
    : bus_(folder / "session-bus"), record_(folder / "notifications.jsonl") {
  const std::filesystem::path ready = folder / "notification-service-ready";
  service_ = std::make_unique<ChildProcess>(
      HALVENOR_NOTIFICATION_SERVICE_PATH,
      std::vector<std::string>{record_.string(), ready.string()},
      std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}},
      folder / "notification-service");
  if (!wait_for_file_content(ready, "ready", kWaitLimit)) {
    throw std::runtime_error("the notification service did not start: " +
                             read_if_present(service_->stderr_path()));
  }
}

NotificationDesktop::~NotificationDesktop() {
  // Runs before bus_ is destroyed, so the service ends first and its bus after it.
  service_->kill();
}

std::vector<nlohmann::json> NotificationDesktop::received() const {
  std::vector<nlohmann::json> calls;
  const std::string text = read_if_present(record_);
  // A line the service is still writing is left for a later look.
  std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
  // With no newline in the file yet, rfind gives npos, npos + 1 wraps to 0 and nothing is parsed.
  // For a text of {} and a newline followed by a half-written line, the newline is at 2 and the
  // first 3 characters are kept. A finished line that is not JSON makes parse throw.
  for (std::string line; std::getline(lines, line);) {
    calls.push_back(nlohmann::json::parse(line));
  }
  return calls;
}

}  // namespace halvenor::testing
