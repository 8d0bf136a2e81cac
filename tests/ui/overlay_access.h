#pragma once

// The overlay tests' way to its internals: they create the window without entering the event
// loop, press on through the display passes themselves and read the blink and drag state.

#include <utility>

#include "base/test_access.h"
#include "ui/agent_overlay.h"

namespace halvenor {

template <>
struct TestAccess<TimeOverlay> {
  TimeOverlay& object;
  // The window and its first display pass, as run() makes them before its event loop.
  void _create_window() { object._create_window(); }
  void _update_display() { object._update_display(); }
  void _on_request_extension() { object._on_request_extension(); }
  bool blinking() const { return object._blinking; }
  long long last_remaining() const { return object._last_remaining; }
  bool extension_requested() const { return object._extension_requested; }
  bool extension_in_flight() const { return object.extension_in_flight_ != nullptr; }
  // run() returns once its present window has gone, instead of building another.
  void stop_after_window() { object.stop_after_window_ = true; }
  std::pair<int, int> drag_start() const { return {object._drag_x, object._drag_y}; }
};

}  // namespace halvenor
