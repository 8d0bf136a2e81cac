#pragma once

// The backend an agent test talks to, as a switch: the backend double, answering from a script
// that says what a server would, or the real server in the test process on SQLite. A test written
// against this runs the agent's own code (its configuration, policy synchronisation and API
// client over HTTP) against both, so the double cannot drift from what the server really says.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "base/time_text.h"
#include "server/server_fixture.h"
#include "support/backend_double.h"
#include "support/fakes.h"

namespace halvenor::testing {

enum class BackendKind { double_, server };

class AgentBackend {
 public:
  virtual ~AgentBackend() = default;
  virtual std::string url() const = 0;
  // The moment the backend's day is counted at; the agent's fake clock is set to the same.
  virtual UtcTime now() const = 0;

  // The backend's decision for the fake device (FAKE_HARDWARE_ID) today: a limit of `limit`
  // minutes, enforced, with `used` minutes already reported and `granted` minutes granted.
  virtual void decide(int limit, double used, int granted) = 0;
  // The parent grants the device's latest extension request.
  virtual void approve_latest_extension(int minutes) = 0;
  // The administrator's next login check is to succeed or not (the server knows its password;
  // the double is told).
  virtual void expect_login(bool accepted) = 0;

  // What reached the backend.
  virtual std::optional<double> usage_today() = 0;
  virtual std::optional<std::string> heartbeat_user() = 0;
  virtual std::vector<std::string> abnormal_details() = 0;
  virtual std::vector<int> extension_requests() = 0;  // minutes asked, oldest first
};

std::unique_ptr<AgentBackend> make_agent_backend(BackendKind kind);

inline const char* backend_name(BackendKind kind) {
  return kind == BackendKind::server ? "Server" : "Double";
}

}  // namespace halvenor::testing
