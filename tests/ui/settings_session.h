// A settings window under test: made and run on the agent's UI worker, as the tray opens it, and
// answered from the test thread through the window's own interpreter. All windows of a test
// program share that one thread, as they do in the agent: a thread whose Tk has been finished
// and a new thread opening the display again crash in Xft's per-display records (seen here when
// each window had a thread of its own).
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "support/bounded_wait.h"
#include "ui/agent_reconfig.h"
#include "ui/agent_tray.h"
#include "ui/dialog_driver.h"
#include "ui/tk/tk_interpreter.h"

namespace halvenor {

template <>
struct TestAccess<agent_reconfig::ConfigWindow> {
  agent_reconfig::ConfigWindow& object;
  tk::Interpreter& root() { return *object.root; }
  const Json& file_config() const { return object.file_config; }
  bool modified() const { return object.modified; }
  void set_between_read_and_write(std::function<void()> hook) {
    object.between_read_and_write_ = std::move(hook);
  }
};

namespace testing {

class SettingsSession {
 public:
  using Make = std::function<std::unique_ptr<agent_reconfig::ConfigWindow>()>;

  explicit SettingsSession(Make make) {
    result_future_ = result_.get_future().share();
    // The session's thread only waits for the worker, which runs the window.
    thread_ = std::thread([this, make = std::move(make)] {
      try {
        result_.set_value(ui_worker()._run_in_tk([&] {
          std::unique_ptr<agent_reconfig::ConfigWindow> window = make();
          driver.window_opened(TestAccess<agent_reconfig::ConfigWindow>{*window}.root());
          const bool modified = window->run();
          window.reset();
          return modified;
        }));
      } catch (...) {
        result_.set_exception(std::current_exception());
      }
      driver.window_closed();
    });
  }

  ~SettingsSession() {
    // A failed test may leave the window or one of its boxes open.
    while (result_future_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
           driver.opened() > driver.closed()) {
      driver.close_open_window();
      result_future_.wait_for(std::chrono::milliseconds(50));
    }
    thread_.join();
  }

  SettingsSession(const SettingsSession&) = delete;
  SettingsSession& operator=(const SettingsSession&) = delete;

  // Waits until the window is up; false when it never came.
  bool opened() { return driver.wait_opened(1); }

  // Presses a button the way a click does: from the window's own event loop, so that a message
  // box it opens runs while the test goes on answering.
  void press_button(const std::string& button) {
    driver.on_window([button](tk::Interpreter& tk) {
      tk.after(0, [&tk, button] { tk.call({button, "invoke"}); });
    });
  }

  // Waits until the window shows a message box titled `title`. Right after a button of an
  // earlier box was pressed, that box may still be up for a moment: a press is posted, as a click
  // is, and the native box on Windows goes only when it has read it.
  MessageBoxView wait_for_box_titled(const std::string& title) {
    std::optional<MessageBoxView> seen;
    const bool shown = wait_until([&] {
      seen = driver.on_window([](tk::Interpreter& tk) { return find_message_box(tk); });
      return seen.has_value() && seen->title == title;
    });
    if (!shown) {
      throw std::runtime_error("no message box titled " + title + " came up" +
                               (seen ? " (the last one seen: " + seen->title + ")" : ""));
    }
    return *seen;
  }

  // Presses a button of the box that is up and waits until the box has gone (with the window,
  // when the answer ends it).
  void press_box(const std::string& button) {
    driver.press(button);
    const bool gone = wait_until([&] {
      try {
        return !driver.on_window([](tk::Interpreter& tk) { return find_message_box(tk); })
                    .has_value();
      } catch (const std::runtime_error&) {
        return true;  // the window itself has gone
      }
    });
    if (!gone) {
      throw std::runtime_error("the message box stayed up after " + button + " was pressed");
    }
  }

  std::string variable(const std::string& name) { return driver.call({"set", name}); }
  void set_variable(const std::string& name, const std::string& value) {
    driver.call({"set", name, value});
  }

  // What run() returned, once the window has gone; nothing while it is still open after the
  // tests' wait limit.
  std::optional<bool> result() {
    if (result_future_.wait_for(kWaitLimit) != std::future_status::ready) {
      return std::nullopt;
    }
    return result_future_.get();
  }
  bool still_open() {
    return result_future_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
  }

  WindowDriver driver;

 private:
  std::promise<bool> result_;
  std::shared_future<bool> result_future_;
  std::thread thread_;
};

}  // namespace testing
}  // namespace halvenor
