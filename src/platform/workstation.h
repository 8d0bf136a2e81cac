#pragma once

#include <string>

namespace halvenor::platform {

// The interactive desktop of the session the agent runs in.
class Workstation {
 public:
  virtual ~Workstation() = default;
  // Asks the system to lock the session; true when the request was accepted.
  virtual bool lock() = 0;
  // Class name of the window in front; "" when there is none or the query fails. While the
  // session is locked this is the lock screen's class ("LockScreen", "LogonUI" or "WinLogon").
  virtual std::string foreground_window_class() = 0;
};

}  // namespace halvenor::platform
