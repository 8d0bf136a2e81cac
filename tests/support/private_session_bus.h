#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace halvenor::testing {

// A session bus of a test's own, from Debian's dbus-daemon, listening on a socket in `folder`.
// It has no service activation, so nothing starts on it that the test did not start; anyone may
// own any name. The daemon is killed with the object.
class PrivateSessionBus {
 public:
  // Throws std::runtime_error with the daemon's own words when it does not start.
  explicit PrivateSessionBus(const std::filesystem::path& folder);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // What DBUS_SESSION_BUS_ADDRESS names it by: "unix:path=...".
  const std::string& address() const { return address_; }
  // Ends the bus now, as a session that goes away does.
  void kill();

 private:
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

// A private session bus with a desktop's notification service on it (the test program
// notification_service), for tests that look at the notifications a program shows. The service
// refuses a notification titled "refuse me".
class NotificationDesktop {
 public:
  // Throws std::runtime_error when the bus or the service does not start.
  explicit NotificationDesktop(const std::filesystem::path& folder);
  ~NotificationDesktop();
  NotificationDesktop(const NotificationDesktop&) = delete;
  NotificationDesktop& operator=(const NotificationDesktop&) = delete;

  const std::string& address() const { return bus_.address(); }
  // Every notification the service took, in order, as objects with "at" (local time in the log's
  // form), "app", "summary", "body" and "timeout".
  std::vector<nlohmann::json> received() const;
  // The session goes away, as when the desktop restarts.
  void end_bus() { bus_.kill(); }

 private:
  PrivateSessionBus bus_;
  std::filesystem::path record_;
  std::unique_ptr<ChildProcess> service_;
};

}  // namespace halvenor::testing
