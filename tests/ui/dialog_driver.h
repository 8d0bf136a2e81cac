// Answers the windows of a UI worker from a test thread: the test waits for a window, reads what
// it shows and presses its buttons, all through the window's own interpreter on the worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/bounded_wait.h"
#include "ui/agent_tray.h"
#include "ui/tk/tk_interpreter.h"

namespace halvenor {

template <>
struct TestAccess<UiWorker> {
  using WindowObserver = UiWorker::WindowObserver;
  UiWorker& object;
  void set_window_observer(WindowObserver* observer) { object._window_observer = observer; }
  int workers_started() {
    std::lock_guard<std::mutex> guard(object._tk_lock);
    return object._workers_started;
  }
  std::size_t queued_items() {
    std::lock_guard<std::mutex> guard(object.queue_lock_);
    return object._tk_work_queue.size();
  }
  int background_threads() {
    std::lock_guard<std::mutex> guard(object.queue_lock_);
    return object.background_threads_;
  }
};

namespace testing {

// What the system's standard message box shows, read from the box itself.
struct MessageBoxView {
  std::string title;
  std::string message;
  // "info", "error", "question" or "warning"; "" without an icon.
  std::string icon;
  // "ok", "yes", "no", "cancel", in the order shown.
  std::vector<std::string> buttons;
};

// Both run on the UI worker, inside the event loop of the window whose interpreter is `tk`; one
// implementation per system (Tk's own Tcl dialog on X11, the native box on Windows).
std::optional<MessageBoxView> find_message_box(tk::Interpreter& tk);
void press_message_box_button(tk::Interpreter& tk, const std::string& button);

class WindowDriver : public TestAccess<UiWorker>::WindowObserver {
 public:
  void window_opened(tk::Interpreter& tk) override {
    std::optional<std::string> failure;
    {
      std::lock_guard<std::mutex> guard(lock_);
      failure = std::exchange(fail_next_, std::nullopt);
      if (!failure) {
        open_ = true;
        ++opened_;
      }
    }
    if (failure) {
      throw tk::TkError(*failure);
    }
    changed_.notify_all();
    serve(tk);
  }

  // The next window fails as it opens, with this Tk error, as a window whose Tk cannot draw it
  // would; it is counted neither as opened nor as closed.
  void fail_next_window(std::string reason) {
    std::lock_guard<std::mutex> guard(lock_);
    fail_next_ = std::move(reason);
  }

  void window_closed() override {
    std::deque<Request> dropped;
    {
      std::lock_guard<std::mutex> guard(lock_);
      open_ = false;
      ++closed_;
      dropped.swap(requests_);
    }
    changed_.notify_all();
    // Their futures report a broken promise: the window went before they ran.
  }

  int opened() {
    std::lock_guard<std::mutex> guard(lock_);
    return opened_;
  }
  int closed() {
    std::lock_guard<std::mutex> guard(lock_);
    return closed_;
  }
  // Waits (within the tests' limit) until `count` windows have opened, or closed.
  bool wait_opened(int count) {
    return wait_for([&] { return opened_ >= count; });
  }
  bool wait_closed(int count) {
    return wait_for([&] { return closed_ >= count; });
  }

  // Runs `action` on the UI worker inside the window open now and returns its result; what it
  // throws is thrown here. Fails when no window is open or the window goes first.
  template <typename Action>
  auto on_window(Action action) -> std::invoke_result_t<Action, tk::Interpreter&> {
    using Value = std::invoke_result_t<Action, tk::Interpreter&>;
    auto task = std::make_shared<std::packaged_task<Value(tk::Interpreter&)>>(std::move(action));
    std::future<Value> reply = task->get_future();
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!open_) {
        throw std::runtime_error("no window is open");
      }
      // The request alone holds the task: dropped unrun when the window goes, the task breaks
      // its promise and the wait below ends at once instead of at the tests' limit.
      requests_.push_back([task = std::move(task)](tk::Interpreter& tk) { (*task)(tk); });
    }
    if (reply.wait_for(kWaitLimit) != std::future_status::ready) {
      throw std::runtime_error("the open window did not run the request in time");
    }
    try {
      return reply.get();
    } catch (const std::future_error&) {
      throw std::runtime_error("the window closed before the request ran");
    }
  }

  // Shorthands for the Tcl words of one command on the open window.
  std::string call(const tk::Words& words) {
    return on_window([words](tk::Interpreter& tk) { return tk.call(words); });
  }

  // Waits until the open window shows its message box, and returns what the box shows.
  MessageBoxView wait_for_message_box() {
    std::optional<MessageBoxView> seen;
    const bool shown = wait_until([&] {
      seen = on_window([](tk::Interpreter& tk) { return find_message_box(tk); });
      return seen.has_value();
    });
    if (!shown) {
      throw std::runtime_error("no message box came up");
    }
    return *seen;
  }
  void press(const std::string& button) {
    on_window([button](tk::Interpreter& tk) { press_message_box_button(tk, button); });
  }

  // Ends whatever window a failed test left open, so the worker can stop: the message box by its
  // last button, any other window by destroying its root.
  void close_open_window() {
    try {
      on_window([](tk::Interpreter& tk) {
        if (auto box = find_message_box(tk); box && !box->buttons.empty()) {
          press_message_box_button(tk, box->buttons.back());
        } else if (tk.call({"wm", "state", "."}) != "withdrawn") {
          // A window of its own root; a withdrawn root's box is still on its way.
          tk.call({"destroy", "."});
        }
      });
    } catch (const std::exception&) {
      // It closed on its own meanwhile.
    }
  }

 private:
  using Request = std::function<void(tk::Interpreter&)>;

  // Runs what the test asked of this window, then looks again shortly: the worker is inside the
  // window's event loop, so requests are picked up by a timer of the window's own interpreter.
  void serve(tk::Interpreter& tk) {
    std::deque<Request> ready;
    {
      std::lock_guard<std::mutex> guard(lock_);
      ready.swap(requests_);
    }
    for (Request& request : ready) {
      request(tk);
    }
    tk.after(5, [this, &tk] { serve(tk); });
  }

  bool wait_for(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, kWaitLimit, condition);
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  int opened_ = 0;
  int closed_ = 0;
  std::deque<Request> requests_;
  std::optional<std::string> fail_next_;
};

}  // namespace testing
}  // namespace halvenor
