#pragma once

#include <cstdint>
#include <optional>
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

  struct Rect {
    long left = 0, top = 0, right = 0, bottom = 0;
  };
  struct Size {
    long width = 0, height = 0;
  };
  // Tick of the session's last keyboard or mouse input, in milliseconds on the same wrapping
  // 32-bit clock as tick_count(); 0 when it cannot be read.
  virtual std::uint32_t last_input_tick() = 0;
  // Milliseconds since the system started, wrapping at 2^32.
  virtual std::uint32_t tick_count() = 0;
  // The window in front, its class and its rectangle both asked of one window, so that they
  // cannot belong to two different windows when the front changes between the queries.
  struct ForegroundWindow {
    std::string class_name;    // "" when it cannot be read
    std::optional<Rect> rect;  // nothing when it cannot be read
  };
  // Nothing when no window is in front. While the session is locked this is the lock screen,
  // which has no rectangle: a locked session never shows an application full screen.
  virtual std::optional<ForegroundWindow> foreground_window() = 0;
  // Size of the primary screen (monitor) in pixels; zeros when it cannot be read.
  virtual Size primary_screen_size() = 0;
  // Name of the remote client this session is shown on ("" for a local session); nothing when
  // the query fails.
  virtual std::optional<std::string> session_client_name() = 0;
};

}  // namespace halvenor::platform
