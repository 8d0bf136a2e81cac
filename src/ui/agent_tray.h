#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/test_access.h"

namespace halvenor {

namespace tk {
class Interpreter;
}

// A one-place channel: the first value put stays until it is taken; later puts are dropped (a
// window answers once, and nobody may be left waiting to put). Safe between threads.
template <typename T>
class AnswerSlot {
 public:
  void put(T value) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (value_.has_value()) {
        return;
      }
      value_.emplace(std::move(value));
    }
    arrived_.notify_all();
  }
  // The value if one is there, without waiting.
  std::optional<T> take_now() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(value_, std::nullopt);
  }
  // The value once it arrives, or nothing when `limit` passes first.
  std::optional<T> take_within(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    arrived_.wait_for(guard, limit, [&] { return value_.has_value(); });
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::optional<T> value_;
};

// The UI worker: the one thread, `tk-worker`, on which every window of the tray runs, one window
// at a time, each with a fresh Tk root that goes when the window ends. Callers on any thread hand
// it work through `_run_in_tk` and wait for the outcome of their own item.
//
// The agent uses the single process-wide worker of ui_worker(), which is never destroyed: its
// thread runs until the process ends by exit, as a thread that keeps the process alive would.
// Another instance (a test's) stops its thread when destroyed, once every window it was asked for
// has been shown and closed.
class UiWorker {
 public:
  // How long `_confirm` waits for the answer.
  static constexpr std::chrono::milliseconds CONFIRM_WAIT{300'000};

  explicit UiWorker(std::chrono::milliseconds confirm_wait = CONFIRM_WAIT);
  ~UiWorker();
  UiWorker(const UiWorker&) = delete;
  UiWorker& operator=(const UiWorker&) = delete;

  // Runs `func` on the UI worker (starting it on first use) and waits, without a time limit, for
  // it to end. Returns what `func` returned; what it threw is thrown here, the same exception.
  // Not for use on the UI worker itself: the new item would wait behind the one waiting for it
  // (a window that needs another window starts it from a thread of its own, as `_msgbox` does).
  template <typename Func>
  auto _run_in_tk(Func func) -> decltype(func()) {
    using Value = decltype(func());
    auto task = std::make_shared<std::packaged_task<Value()>>(std::move(func));
    // The future is the item's reply slot: only this caller holds it.
    std::future<Value> reply = task->get_future();
    _submit([task] { (*task)(); });
    return reply.get();
  }

  // The administrator password prompt. Blocks until it closes: the text entered (perhaps empty)
  // when confirmed, nothing when the window was closed. A failure to show it is thrown.
  std::optional<std::string> _get_password();
  // A message box with one OK button; `kind` names the icon ("info" or "error"). Returns at
  // once; a failure to show it is logged (ERROR "Message box failed: ...").
  void _msgbox(const std::string& title, const std::string& message,
               const std::string& kind = "info");
  // A yes/no question: true for yes, false for no. False at once when the question cannot be
  // shown (logged as a WARNING with the reason), and false when no answer came within the
  // confirm wait: the question then closes as "no" would close it, and later windows go on.
  bool _confirm(const std::string& title, const std::string& message);

 private:
  friend struct TestAccess<UiWorker>;

  // Told on the UI worker when each window has been built (its root's interpreter, before the
  // window's event loop runs) and after it has gone. Tests answer the windows through it.
  class WindowObserver {
   public:
    virtual ~WindowObserver() = default;
    virtual void window_opened(tk::Interpreter& tk) = 0;
    virtual void window_closed() = 0;
  };

  void _submit(std::function<void()> item);
  void _tk_worker();
  // Runs `body` on a short-lived background thread that nobody waits for.
  void _in_background(std::function<void()> body);
  // One window of a work item: a fresh root, set up by `build`, then shown by `run` until the
  // window ends; the root goes with it.
  void _with_root(const std::function<void(tk::Interpreter&)>& build,
                  const std::function<void(tk::Interpreter&)>& run);
  // The standard message box over a withdrawn root; returns the name of the button pressed.
  // With `close_at`, a question still up at that moment is closed as its "no" would close it.
  std::string _message_box(
      const std::string& title, const std::string& message, const std::string& icon,
      const std::string& type,
      std::optional<std::chrono::steady_clock::time_point> close_at = std::nullopt);

  const std::chrono::milliseconds confirm_wait_;
  std::atomic<WindowObserver*> _window_observer{nullptr};

  std::mutex _tk_lock;
  std::thread _tk_thread;
  int _workers_started = 0;

  // The queue, the stop request and the count of background threads share one lock.
  std::mutex queue_lock_;
  std::condition_variable queue_changed_;
  std::deque<std::function<void()>> _tk_work_queue;
  bool stopping_ = false;
  int background_threads_ = 0;
};

// What a caught failure says: its what() text, or "unknown failure" for a foreign object.
std::string failure_text(std::exception_ptr failure);

// The worker the whole agent shares; created on first use and never destroyed.
UiWorker& ui_worker();

}  // namespace halvenor
