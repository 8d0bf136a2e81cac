#pragma once

#include <filesystem>
#include <memory>
#include <string>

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

}  // namespace halvenor::testing
