#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/logging.h"
#include "base/result.h"
#include "base/test_access.h"
#include "config/agent_config.h"
#include "enforce/agent_monitor.h"
#include "ui/tk/tk_interpreter.h"

namespace halvenor {

// Whether the overlay is to be seen: always over the limit and outside the allowed period,
// otherwise once the remaining minutes reach the reminder lead (at least 1).
bool should_show_overlay(bool is_over_limit, bool is_in_allowed_period, double remaining_minutes,
                         int remind_before_minutes);

// What the overlay reaches beyond its own window. A member left empty takes the agent's own;
// tests put doubles in their place.
struct OverlayHooks {
  // Runs `operation` on the overlay's thread after `milliseconds`. Default: a timer of the
  // overlay's interpreter.
  std::function<void(int milliseconds, std::function<void()> operation)> after;
  // Sends the extension request; runs on the thread of run_in_background, never the overlay's.
  // Default: request_extension of the configuration.
  std::function<Result<void>(std::int64_t minutes)> request_extension;
  // Runs `work` on another thread, so that the overlay's own never waits on the network.
  // Default: a thread of its own that nobody waits for.
  std::function<void(std::function<void()> work)> run_in_background;
  // Plays the warning sound. Default: the system's warning sound, or where the system has none,
  // the bell of the overlay's own interpreter.
  std::function<void()> play_sound;
};

// The small always-on-top window near the bottom-right corner that shows the minutes left of the
// day's allowance when they matter, blinks and sounds in the last five minutes, offers the
// extension request and the pause toggle. It lives on a thread of its own: every widget, timer,
// button command and drag event runs on the thread that called run().
class TimeOverlay {
 public:
  static constexpr int WINDOW_WIDTH = 300;
  static constexpr int WINDOW_HEIGHT = 90;
  static constexpr int MARGIN_RIGHT = 24;
  static constexpr int MARGIN_BOTTOM = 80;
  static constexpr const char* COLOR_NORMAL = "#4ADE80";
  static constexpr const char* COLOR_WARNING = "#FBBF24";
  static constexpr const char* COLOR_DANGER = "#FB7185";
  static constexpr const char* BG_COLOR = "#0F172A";
  static constexpr double ALPHA = 0.92;
  static constexpr int BLINK_WARNING = 400;

  // Between two display passes.
  static constexpr int PASS_INTERVAL = 1000;
  // What the extension button asks for, and how long it waits before it can ask again.
  static constexpr std::int64_t EXTENSION_MINUTES = 15;
  static constexpr int EXTENSION_WAIT = 15000;
  // Between a window that went and the next one built in its place.
  static constexpr int REBUILD_PAUSE = 1000;

  // Stores both; creates no window.
  TimeOverlay(AgentConfig& config, UsageMonitor& monitor, OverlayHooks hooks = {});
  // Destroys the window; must run on the thread that called run(), like every other call.
  ~TimeOverlay();
  TimeOverlay(const TimeOverlay&) = delete;
  TimeOverlay& operator=(const TimeOverlay&) = delete;

  // Creates the window with its first display pass, then runs the event loop on the calling
  // thread. A close request leaves the window where it is; should the window go all the same, a
  // new one is built in its place, so run() does not return. A failure to create a window (no
  // display, say) escapes, with the interpreter already gone.
  void run();
  // Make the window visible or withdraw it; nothing when there is no window yet.
  void show();
  void hide();

  // The interpreter and its main window ".", null until run(); it belongs to run()'s thread.
  std::unique_ptr<tk::Interpreter> root;
  // Widget paths, empty until the window is created.
  std::string label;
  std::string pause_button;
  std::string ext_button;
  std::string drag_hint;

 private:
  friend struct TestAccess<TimeOverlay>;

  void _create_window();
  // What a close request from the window system (Alt+F4, a window manager's close) does: nothing
  // but a line in the log.
  void _on_close_request();
  // One display pass; it schedules the next one.
  void _update_display();
  // The pass's work inside its guard (paused texts, or remaining time, visibility and band).
  void display_pass();
  // Hides the window and ends a running blink; texts, button and last figure stay as they are.
  void withdraw();
  // One step of the blink chain that was started with `color`.
  void _start_blink(const std::string& color, int interval);
  void _show_ext_button();
  void _hide_ext_button();
  void _on_toggle_pause();
  void _on_request_extension();
  void _reset_extension_request();
  // Takes the outcome of a request sent in the background once it has arrived: a refused or
  // failed request shows so on the button.
  void collect_extension_outcome();
  void _play_sound();
  void _start_move(int x, int y);
  void _on_move(int x, int y);

  void schedule(int milliseconds, std::function<void()> operation);
  // A widget that the packer manages. Whether it is mapped is no guide: nothing is mapped while
  // the window is withdrawn.
  bool is_packed(const std::string& widget);
  // Sets those of the option-value pairs in `options` that the widget does not already hold: Tk
  // lays a widget out and redraws it on every configure, even one that changes nothing.
  void configure_changed(const std::string& widget, const tk::Words& options);
  // A Tcl list made of `words`, for options that take one (fonts, paddings).
  std::string list_of(const tk::Words& words);

  AgentConfig& config_;
  UsageMonitor& monitor_;
  OverlayHooks hooks_;
  logging::Logger logger_{"Overlay"};
  // Touched on the overlay's thread only.
  bool _blinking = false;
  long long _last_remaining = -1;
  bool _extension_requested = false;
  // The request on its way, shared with the thread that sends it; null when none is.
  struct ExtensionOutcome;
  std::shared_ptr<ExtensionOutcome> extension_in_flight_;
  // The button's wait ended while the request was still on its way: it ends once the request
  // has come back.
  bool extension_wait_over_ = false;
  // Set by tests: run() returns once its window has gone instead of building another.
  bool stop_after_window_ = false;
  int _drag_x = 0;
  int _drag_y = 0;
};

}  // namespace halvenor
