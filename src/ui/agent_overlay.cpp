#include "ui/agent_overlay.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/number.h"
#include "platform/sound.h"

namespace halvenor {

namespace {

const char* const kTitle = "Halvenor";
const char* const kPauseText = "⏸ 暂停计时";
const char* const kPausedText = "▶ 已暂停";
const char* const kPausedLabel = "已暂停 — 不计时";
const char* const kPausedColor = "#94A3B8";
const char* const kTimeUpLabel = "时间已到 — 即将锁屏";
const char* const kExtensionText = "申请延长 15 分钟";
const char* const kExtensionWaitingText = "已申请，等待批准...";
const char* const kExtensionFailedText = "申请失败，请稍后再试";
const char* const kDragHintText = "↕ 可拖拽";

// Below this a double holds every whole number exactly, and a cast to long long is defined.
constexpr double kExactWholeNumbers = 9007199254740992.0;  // 2^53

// The whole minutes of a remaining time (not negative), the fraction cut off, as the label
// shows them. The figure comes from the backend and may lie beyond any integer type.
std::string whole_minutes_text(double remaining) {
  if (!std::isfinite(remaining)) {
    throw std::runtime_error("the remaining time is not a finite number");
  }
  if (remaining < kExactWholeNumbers) {
    return std::to_string(static_cast<long long>(remaining));
  }
  char text[400];
  std::snprintf(text, sizeof text, "%.0f", std::trunc(remaining));
  return text;
}

// The whole minutes as the sound compares them. Only figures of 5 and below are ever compared,
// so a larger one only has to stay larger.
long long whole_minutes(double remaining) {
  return static_cast<long long>(std::clamp(std::trunc(remaining), 0.0, kExactWholeNumbers));
}

// An event field (%x, %y) as Tk substituted it: a whole number in pixels.
int event_coordinate(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || text.empty()) {
    throw std::runtime_error("not a pixel position: " + text.substr(0, 40));
  }
  return value;
}

int window_coordinate(tk::Interpreter& tk, const char* which) {
  return event_coordinate(tk.call({"winfo", which, "."}));
}

}  // namespace

bool should_show_overlay(bool is_over_limit, bool is_in_allowed_period, double remaining_minutes,
                         int remind_before_minutes) {
  if (is_over_limit) {
    return true;
  }
  if (!is_in_allowed_period) {
    return true;
  }
  return remaining_minutes <= std::max(1.0, static_cast<double>(remind_before_minutes));
}

// What the thread that sends an extension request hands back to the overlay's thread.
struct TimeOverlay::ExtensionOutcome {
  std::mutex lock;
  std::optional<Result<void>> result;
};

TimeOverlay::TimeOverlay(AgentConfig& config, UsageMonitor& monitor, OverlayHooks hooks)
    : config_(config), monitor_(monitor), hooks_(std::move(hooks)) {}

TimeOverlay::~TimeOverlay() = default;

void TimeOverlay::run() {
  for (;;) {
    try {
      _create_window();
    } catch (...) {
      // The interpreter belongs to this thread, which ends with the failure: it goes here.
      root.reset();
      throw;
    }
    logger_.info("Overlay window created");
    root->run_until_destroyed();
    if (stop_after_window_) {
      return;
    }
    // A close request cannot end the loop (the window ignores it); whatever did, the child must
    // not be left without the overlay for the rest of the session. The old interpreter took its
    // timers with it, so the window's own state starts afresh; the pause keeps a window that
    // goes at once from being rebuilt in a tight loop.
    logger_.error("Overlay window was destroyed; building it again");
    root.reset();
    _blinking = false;
    _last_remaining = -1;
    _extension_requested = false;
    extension_in_flight_.reset();
    extension_wait_over_ = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(REBUILD_PAUSE));
  }
}

// Both ask the window's state first: the passes call them every second, and a window already
// in the state asked for needs no request to the window system.
void TimeOverlay::show() {
  if (root && root->call({"wm", "state", "."}) != "normal") {
    root->call({"wm", "deiconify", "."});
  }
}

void TimeOverlay::hide() {
  if (root && root->call({"wm", "state", "."}) != "withdrawn") {
    root->call({"wm", "withdraw", "."});
  }
}

void TimeOverlay::schedule(int milliseconds, std::function<void()> operation) {
  if (hooks_.after) {
    hooks_.after(milliseconds, std::move(operation));
  } else if (root) {
    root->after(milliseconds, std::move(operation));
  }
}

bool TimeOverlay::is_packed(const std::string& widget) {
  return root->call({"winfo", "manager", widget}) == "pack";
}

void TimeOverlay::configure_changed(const std::string& widget, const tk::Words& options) {
  tk::Words changed;
  for (std::size_t i = 0; i + 1 < options.size(); i += 2) {
    if (root->option(widget, options[i]) != options[i + 1]) {
      changed.push_back(options[i]);
      changed.push_back(options[i + 1]);
    }
  }
  if (!changed.empty()) {
    root->configure(widget, changed);
  }
}

std::string TimeOverlay::list_of(const tk::Words& words) {
  tk::Words command = {"list"};
  command.insert(command.end(), words.begin(), words.end());
  return root->call(command);
}

void TimeOverlay::_create_window() {
  auto made = tk::Interpreter::create();
  if (!made.ok()) {
    throw tk::TkError(made.error());
  }
  root = std::move(made).value();
  tk::Interpreter& tk = *root;

  tk.call({"wm", "title", ".", kTitle});
  tk.call({"wm", "overrideredirect", ".", "1"});
  tk.call({"wm", "attributes", ".", "-topmost", "1", "-alpha", format_real(ALPHA)});
  if (tk.call({"tk", "windowingsystem"}) == "x11") {
    // Tk on X11 keeps an -alpha given before the window first maps but never applies it; set
    // again once the window is on screen, it takes.
    tk.bind(".", "<Map>",
            [&tk](const tk::Words& fields) {
              if (!fields.empty() && fields[0] == ".") {
                tk.call({"wm", "attributes", ".", "-alpha", format_real(ALPHA)});
              }
              return std::string();
            },
            {"%W"});
  }
  tk.configure(".", {"-background", BG_COLOR});
  // Without a handler Tk destroys the window on a close request, and on Windows Alt+F4 sends one
  // to a window without a frame too.
  const std::string close = tk.add_command([this](const tk::Words&) {
    _on_close_request();
    return std::string();
  });
  tk.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", close});

  const int screen_width = window_coordinate(tk, "screenwidth");
  const int screen_height = window_coordinate(tk, "screenheight");
  const int x = screen_width - WINDOW_WIDTH - MARGIN_RIGHT;
  const int y = screen_height - WINDOW_HEIGHT - MARGIN_BOTTOM;
  tk.call({"wm", "geometry", ".",
           std::to_string(WINDOW_WIDTH) + "x" + std::to_string(WINDOW_HEIGHT) + "+" +
               std::to_string(x) + "+" + std::to_string(y)});

  tk.call({"label", ".label", "-text", kTitle, "-font", list_of({"Segoe UI", "20", "bold"}), "-fg",
           COLOR_NORMAL, "-bg", BG_COLOR});
  tk.call({"pack", ".label", "-expand", "1", "-fill", "both"});
  label = ".label";

  const std::string toggle = tk.add_command([this](const tk::Words&) {
    _on_toggle_pause();
    return std::string();
  });
  tk.call({"button",
           ".pause",
           "-text",
           kPauseText,
           "-font",
           list_of({"Arial", "9"}),
           "-bg",
           "#475569",
           "-fg",
           "#F8FAFC",
           "-activebackground",
           "#64748B",
           "-relief",
           "flat",
           "-borderwidth",
           "1",
           "-cursor",
           "hand2",
           "-command",
           toggle});
  tk.call(
      {"place", ".pause", "-relx", "1.0", "-rely", "0.0", "-anchor", "ne", "-x", "-4", "-y", "4"});
  pause_button = ".pause";

  const std::string extend = tk.add_command([this](const tk::Words&) {
    _on_request_extension();
    return std::string();
  });
  tk.call({"button",
           ".extend",
           "-text",
           kExtensionText,
           "-font",
           list_of({"Arial", "11", "bold"}),
           "-bg",
           "#F59E0B",
           "-fg",
           "#000000",
           "-activebackground",
           "#D97706",
           "-relief",
           "raised",
           "-borderwidth",
           "2",
           "-cursor",
           "hand2",
           "-command",
           extend});
  ext_button = ".extend";

  tk.call({"label", ".drag_hint", "-text", kDragHintText, "-font", list_of({"Arial", "7"}), "-fg",
           "#64748B", "-bg", BG_COLOR});
  tk.call({"place", ".drag_hint", "-relx", "1.0", "-rely", "1.0", "-anchor", "se", "-x", "-4", "-y",
           "-2"});
  drag_hint = ".drag_hint";

  // Drags start on the texts only; the buttons keep their presses.
  for (const std::string& widget : {label, drag_hint}) {
    tk.bind(widget, "<Button-1>",
            [this](const tk::Words& fields) {
              _start_move(event_coordinate(fields.at(0)), event_coordinate(fields.at(1)));
              return std::string();
            },
            {"%x", "%y"});
    tk.bind(widget, "<B1-Motion>",
            [this](const tk::Words& fields) {
              _on_move(event_coordinate(fields.at(0)), event_coordinate(fields.at(1)));
              return std::string();
            },
            {"%x", "%y"});
  }

  _update_display();
}

void TimeOverlay::withdraw() {
  hide();
  if (_blinking) {
    _blinking = false;
    root->configure(label, {"-fg", COLOR_NORMAL});
  }
}

void TimeOverlay::_on_close_request() {
  logger_.info("Overlay close request ignored");
}

void TimeOverlay::_update_display() {
  if (!root) {
    return;
  }
  // The widgets keep what the pass had set before a failure; the next pass tries again. Nothing
  // may escape into Tcl's C frames, whatever was thrown.
  try {
    display_pass();
  } catch (const std::exception& e) {
    logger_.error(std::string("Overlay update error: ") + e.what());
  } catch (...) {
    logger_.error("Overlay update error: unknown failure");
  }
  schedule(PASS_INTERVAL, [this] { _update_display(); });
}

void TimeOverlay::display_pass() {
  tk::Interpreter& tk = *root;
  collect_extension_outcome();
  if (!config_.policy_known.load()) {
    // The starting values say that no time is left: shown, they would warn and blink at a child
    // whose day has not even been looked up yet.
    withdraw();
    return;
  }
  if (config_.paused.load()) {
    // The paused pass leaves visibility, the blink and the last shown minutes alone: a running
    // blink chain goes on over the grey text.
    configure_changed(pause_button, {"-text", kPausedText});
    configure_changed(label, {"-text", kPausedLabel, "-fg", kPausedColor});
    _hide_ext_button();
    return;
  }
  // A pause can also end elsewhere (a new service day resets it).
  configure_changed(pause_button, {"-text", kPauseText});

  const StateSnapshot state = config_.get_state();
  double remaining = 0.0;
  if (state.remaining_minutes) {
    // The backend's figure as last received: the overlay does not count it down itself.
    remaining = state.remaining_minutes->value();
  } else {
    remaining = config_.daily_limit.get().value() - monitor_.get_active_minutes();
    const double extension = config_.temp_extension_minutes.get().value();
    if (extension > 0) {
      remaining += extension;
    }
  }
  remaining = std::max(0.0, remaining);

  int lead = config_.remind_before_minutes.load();
  if (lead == 0) {
    lead = 5;
  }
  if (!should_show_overlay(state.is_over_limit, state.is_in_allowed_period, remaining, lead)) {
    withdraw();
    return;
  }

  show();
  const std::string text =
      remaining > 0 ? "剩余 " + whole_minutes_text(remaining) + " 分钟" : kTimeUpLabel;
  configure_changed(label, {"-text", text});

  // The bands go by the untruncated figure; the reminder lead plays no part in them.
  const char* color = COLOR_NORMAL;
  if (remaining <= 1) {
    color = COLOR_DANGER;
  } else if (remaining <= 5) {
    color = COLOR_WARNING;
  }
  // While a blink chain runs this is a change half of the time: the pass sets the band colour.
  configure_changed(label, {"-fg", color});
  const long long minutes = whole_minutes(remaining);
  if (remaining <= 5) {
    _show_ext_button();
    if (minutes != _last_remaining) {
      _play_sound();
    }
  } else {
    _hide_ext_button();
  }
  _last_remaining = minutes;

  if (remaining <= 5 && !_blinking) {
    _blinking = true;
    _start_blink(color, BLINK_WARNING);
  } else if (remaining > 5 && _blinking) {
    _blinking = false;
    tk.configure(label, {"-fg", color});
  }
}

void TimeOverlay::_start_blink(const std::string& color, int interval) {
  if (!_blinking || !root) {
    return;
  }
  // The chain toggles against the colour it was started with, whatever the passes set since.
  const std::string current = root->option(label, "-fg");
  root->configure(label, {"-fg", current == color ? std::string(BG_COLOR) : color});
  schedule(interval, [this, color, interval] { _start_blink(color, interval); });
}

void TimeOverlay::_show_ext_button() {
  if (ext_button.empty() || is_packed(ext_button)) {
    return;
  }
  // Held to the left: centred, it would reach under the pause button in the top-right corner, and
  // a press meant to pause would ask for time.
  root->call({"pack", ext_button, "-before", label, "-pady", list_of({"4", "0"}), "-anchor", "w",
              "-padx", list_of({"8", "0"})});
}

void TimeOverlay::_hide_ext_button() {
  if (ext_button.empty() || !is_packed(ext_button)) {
    return;
  }
  root->call({"pack", "forget", ext_button});
}

void TimeOverlay::_on_toggle_pause() {
  if (config_.paused.load()) {
    // A resumed pause still counts against the day's budget.
    config_.paused = false;
    root->configure(pause_button, {"-text", kPauseText});
    logger_.info("Timer resumed by user");
    return;
  }
  const int limit = config_.pause_limit_per_day.load();
  if (config_.pauses_today.load() >= limit) {
    logger_.info("Pause limit reached for today");
    return;
  }
  config_.paused = true;
  const int count = ++config_.pauses_today;
  root->configure(pause_button, {"-text", kPausedText});
  logger_.info("Timer paused by user (" + std::to_string(count) + "/" + std::to_string(limit) +
               ")");
}

void TimeOverlay::_on_request_extension() {
  if (_extension_requested) {
    return;
  }
  logger_.info("Extension requested by user via overlay");
  // The button waits at once; the request goes from another thread, which can take up to half a
  // minute, while this one keeps its passes, blink, pause and drag. Granted or not, the overlay
  // learns of a grant only through the policy later; a request that did not get through shows on
  // the button.
  _extension_requested = true;
  extension_wait_over_ = false;
  root->configure(ext_button, {"-text", kExtensionWaitingText, "-state", "disabled"});
  auto outcome = std::make_shared<ExtensionOutcome>();
  extension_in_flight_ = outcome;
  auto send = [outcome, request = hooks_.request_extension, &config = config_, logger = logger_] {
    Result<void> result = Result<void>::failure("unknown failure");
    try {
      result = request ? request(EXTENSION_MINUTES) : config.request_extension(EXTENSION_MINUTES);
    } catch (const std::exception& e) {
      result = Result<void>::failure(e.what());
    } catch (...) {
      result = Result<void>::failure("unknown failure");
    }
    if (!result) {
      logger.warning("Extension request failed: " + result.error());
    }
    std::lock_guard guard(outcome->lock);
    outcome->result = std::move(result);
  };
  try {
    if (hooks_.run_in_background) {
      hooks_.run_in_background(send);
    } else {
      std::thread(send).detach();
    }
  } catch (const std::exception& e) {
    // No thread to send it from: the request fails here, and says so like any other failure.
    logger_.warning(std::string("Extension request failed: ") + e.what());
    std::lock_guard guard(outcome->lock);
    outcome->result = Result<void>::failure(e.what());
  }
  schedule(EXTENSION_WAIT, [this] { _reset_extension_request(); });
  collect_extension_outcome();
}

void TimeOverlay::collect_extension_outcome() {
  if (!extension_in_flight_) {
    return;
  }
  std::optional<Result<void>> result;
  {
    std::lock_guard guard(extension_in_flight_->lock);
    result = extension_in_flight_->result;
  }
  if (!result) {
    return;
  }
  extension_in_flight_.reset();
  if (!*result) {
    if (!ext_button.empty() && root) {
      root->configure(ext_button, {"-text", kExtensionFailedText});
    }
    if (extension_wait_over_) {
      // The wait ran out while the request was on its way: the failure still gets a whole wait
      // of its own on the button.
      extension_wait_over_ = false;
      schedule(EXTENSION_WAIT, [this] { _reset_extension_request(); });
    }
    return;
  }
  if (extension_wait_over_) {
    _reset_extension_request();
  }
}

void TimeOverlay::_reset_extension_request() {
  collect_extension_outcome();
  if (extension_in_flight_) {
    // Still on its way: the button keeps waiting until the request comes back, so that no
    // second request starts beside it.
    extension_wait_over_ = true;
    return;
  }
  extension_wait_over_ = false;
  _extension_requested = false;
  if (!ext_button.empty() && root) {
    root->configure(ext_button, {"-text", kExtensionText, "-state", "normal"});
    // The next pass shows it again while five minutes or less remain.
    _hide_ext_button();
  }
}

void TimeOverlay::_play_sound() {
  // A sound that cannot play is no reason to disturb the display.
  try {
    if (hooks_.play_sound) {
      hooks_.play_sound();
    } else if (!platform::play_system_warning_sound() && root) {
      (void)root->try_call({"bell"});
    }
  } catch (...) {
  }
}

void TimeOverlay::_start_move(int x, int y) {
  _drag_x = x;
  _drag_y = y;
}

void TimeOverlay::_on_move(int x, int y) {
  const int new_x = window_coordinate(*root, "x") + x - _drag_x;
  const int new_y = window_coordinate(*root, "y") + y - _drag_y;
  // Built piece by piece: GCC 12 at -O3 takes the one-line concatenation for an overlapping copy.
  std::string position = "+";
  position += std::to_string(new_x);
  position += '+';
  position += std::to_string(new_y);
  root->call({"wm", "geometry", ".", position});
}

}  // namespace halvenor
