#include "ui/agent_tray.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "base/logging.h"
#include "platform/dialogs.h"
#include "platform/threads.h"
#include "ui/tk/tk_interpreter.h"

namespace halvenor {
namespace {

const logging::Logger& tray_log() {
  static const logging::Logger logger("Tray");
  return logger;
}

constexpr int PROMPT_WIDTH = 340;
constexpr int PROMPT_HEIGHT = 140;

// Division rounded down, also for a screen narrower than the window.
int floor_half(int value) {
  return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

int screen_dimension(tk::Interpreter& tk, const std::string& which) {
  const std::string text = tk.call({"winfo", which, "."});
  try {
    return std::stoi(text);
  } catch (const std::exception&) {
    throw tk::TkError("Tk gave no screen size: " + text);
  }
}

// Tk's own message box on X11, a Tcl dialog; on Windows tk_messageBox is the system's.
const std::string TCL_MESSAGE_BOX = ".__tk__messagebox";
// How often a close that came before its box was up looks again.
constexpr int CLOSE_RETRY_MS = 10;

// Ends the question that tk_messageBox shows on this thread as its "no" would: the system's box
// by its "No" button, Tk's own by destroying it (its <Destroy> binding answers with the cancel
// choice, "no" for a yes/no box). False when no box is up yet.
bool close_question(tk::Interpreter& tk) {
  if (platform::answer_message_box_no()) {
    return true;
  }
  if (tk.call({"winfo", "exists", TCL_MESSAGE_BOX}) == "1") {
    tk.call({"destroy", TCL_MESSAGE_BOX});
    return true;
  }
  return false;
}

// A timer of the box's own interpreter, fired on the UI worker inside the box's event loop.
void close_question_after(tk::Interpreter& tk, int milliseconds) {
  tk.after(milliseconds, [&tk] {
    if (!close_question(tk)) {
      close_question_after(tk, CLOSE_RETRY_MS);
    }
  });
}

int milliseconds_until(std::chrono::steady_clock::time_point moment) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(moment - std::chrono::steady_clock::now());
  return static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, std::numeric_limits<int>::max()));
}

}  // namespace

std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

UiWorker::UiWorker(std::chrono::milliseconds confirm_wait) : confirm_wait_(confirm_wait) {}

UiWorker::~UiWorker() {
  std::unique_lock<std::mutex> guard(queue_lock_);
  // A background thread still to hand in its item needs the worker; wait until each has had its
  // outcome, then let the worker run what is queued and end.
  queue_changed_.wait(guard, [&] { return background_threads_ == 0; });
  stopping_ = true;
  queue_changed_.notify_all();
  guard.unlock();
  if (_tk_thread.joinable()) {
    _tk_thread.join();
  }
}

void UiWorker::_submit(std::function<void()> item) {
  {
    std::lock_guard<std::mutex> guard(_tk_lock);
    if (!_tk_thread.joinable()) {
      _tk_thread = std::thread([this] { _tk_worker(); });
      ++_workers_started;
    }
  }
  {
    std::lock_guard<std::mutex> guard(queue_lock_);
    _tk_work_queue.push_back(std::move(item));
  }
  queue_changed_.notify_all();
}

void UiWorker::_tk_worker() {
  platform::set_current_thread_name("tk-worker");
  for (;;) {
    std::function<void()> item;
    {
      std::unique_lock<std::mutex> guard(queue_lock_);
      queue_changed_.wait(guard, [&] { return !_tk_work_queue.empty() || stopping_; });
      if (_tk_work_queue.empty()) {
        // Only a worker that is stopped ends (the process's own runs until exit): every root it
        // made is gone, so what Tcl keeps for this thread goes too.
        guard.unlock();
        tk::Interpreter::finish_thread();
        return;
      }
      item = std::move(_tk_work_queue.front());
      _tk_work_queue.pop_front();
    }
    // The item puts its own outcome, value or failure, into its reply slot, so nothing it does
    // ends this loop.
    item();
  }
}

void UiWorker::_in_background(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> guard(queue_lock_);
    ++background_threads_;
  }
  auto finished = [this] {
    // The last touch of this object: a destructor waiting for the count may go on at once.
    std::lock_guard<std::mutex> guard(queue_lock_);
    --background_threads_;
    queue_changed_.notify_all();
  };
  try {
    // Detached: nobody waits for it, and it does not hold the process open at exit.
    std::thread([body = std::move(body), finished] {
      try {
        body();
      } catch (...) {
        // A failure of a background dialog ends its thread and nothing else.
      }
      finished();
    }).detach();
  } catch (...) {
    finished();
    throw;
  }
}

void UiWorker::_with_root(const std::function<void(tk::Interpreter&)>& build,
                          const std::function<void(tk::Interpreter&)>& run) {
  auto made = tk::Interpreter::create();
  if (!made.ok()) {
    throw tk::TkError(made.error());
  }
  std::unique_ptr<tk::Interpreter> tk = std::move(made).value();
  build(*tk);
  WindowObserver* const observer = _window_observer.load();
  if (observer == nullptr) {
    run(*tk);
    return;
  }
  observer->window_opened(*tk);
  // The observer hears of the end however the window ended, once its root is gone.
  struct Closed {
    WindowObserver* observer;
    std::unique_ptr<tk::Interpreter>& tk;
    ~Closed() {
      tk.reset();
      observer->window_closed();
    }
  } closed{observer, tk};
  run(*tk);
}

std::optional<std::string> UiWorker::_get_password() {
  auto answer = std::make_shared<AnswerSlot<std::optional<std::string>>>();
  _run_in_tk([this, answer] {
    const auto build = [answer](tk::Interpreter& tk) {
      tk.call({"wm", "title", ".", "Halvenor 验证"});
      tk.call({"wm", "geometry", ".",
               std::to_string(PROMPT_WIDTH) + "x" + std::to_string(PROMPT_HEIGHT)});
      tk.call({"wm", "resizable", ".", "0", "0"});
      tk.call({"wm", "attributes", ".", "-topmost", "1"});
      tk.call({"update", "idletasks"});
      const int x = floor_half(screen_dimension(tk, "screenwidth") - PROMPT_WIDTH);
      const int y = floor_half(screen_dimension(tk, "screenheight") - PROMPT_HEIGHT);
      tk.call({"wm", "geometry", ".",
               std::to_string(PROMPT_WIDTH) + "x" + std::to_string(PROMPT_HEIGHT) + "+" +
                   std::to_string(x) + "+" + std::to_string(y)});

      tk.call({"ttk::label", ".prompt", "-text", "请输入管理员密码以继续：", "-font", "Arial 10"});
      tk.call({"pack", ".prompt", "-pady", "16 8"});
      // The entry's text lives in a variable of this root's interpreter, which goes with it.
      const std::string variable = "password";
      tk.call({"set", variable, ""});
      tk.call({"ttk::entry", ".entry", "-width", "30", "-show", "*", "-textvariable", variable});
      tk.call({"pack", ".entry", "-pady", "4"});

      const std::string confirm = tk.add_command([&tk, answer, variable](const tk::Words&) {
        answer->put(tk.call({"set", variable}));
        tk.call({"destroy", "."});
        return std::string();
      });
      tk.call({"ttk::button", ".confirm", "-text", "确认", "-command", confirm});
      tk.call({"pack", ".confirm", "-pady", "8"});
      tk.call({"bind", ".entry", "<Return>", confirm});

      const std::string close = tk.add_command([&tk, answer](const tk::Words&) {
        answer->put(std::nullopt);
        tk.call({"destroy", "."});
        return std::string();
      });
      tk.call({"wm", "protocol", ".", "WM_DELETE_WINDOW", close});

      tk.after(100, [&tk] {
        // The window may have been answered within the first 100 ms.
        if (!tk.main_window_exists()) {
          return;
        }
        tk.call({"raise", "."});
        tk.call({"focus", "-force", "."});
        tk.call({"focus", ".entry"});
      });
    };
    _with_root(build, [](tk::Interpreter& tk) { tk.run_until_destroyed(); });
  });
  std::optional<std::optional<std::string>> taken = answer->take_now();
  return taken.has_value() ? *taken : std::nullopt;
}

std::string UiWorker::_message_box(const std::string& title, const std::string& message,
                                   const std::string& icon, const std::string& type,
                                   std::optional<std::chrono::steady_clock::time_point> close_at) {
  std::string pressed;
  _with_root(
      // The root only carries the box; it is never seen.
      [&](tk::Interpreter& tk) {
        tk.call({"wm", "withdraw", "."});
        if (close_at) {
          close_question_after(tk, milliseconds_until(*close_at));
        }
      },
      [&](tk::Interpreter& tk) {
        pressed = tk.call(
            {"tk_messageBox", "-title", title, "-message", message, "-icon", icon, "-type", type});
      });
  return pressed;
}

void UiWorker::_msgbox(const std::string& title, const std::string& message,
                       const std::string& kind) {
  _in_background([this, title, message, kind] {
    try {
      _run_in_tk([&] { _message_box(title, message, kind, "ok"); });
    } catch (...) {
      tray_log().error("Message box failed: " + failure_text(std::current_exception()));
    }
  });
}

bool UiWorker::_confirm(const std::string& title, const std::string& message) {
  struct Outcome {
    bool yes = false;
    std::optional<std::string> failure;
  };
  auto answer = std::make_shared<AnswerSlot<Outcome>>();
  // The caller stops waiting then, and the question goes from the screen at the same moment:
  // also a question that waited behind other windows closes at once when it comes up late.
  const auto close_at = std::chrono::steady_clock::now() + confirm_wait_;
  _in_background([this, title, message, answer, close_at] {
    try {
      const std::string pressed =
          _run_in_tk([&] { return _message_box(title, message, "question", "yesno", close_at); });
      answer->put({pressed == "yes", std::nullopt});
    } catch (...) {
      answer->put({false, failure_text(std::current_exception())});
    }
  });
  const std::optional<Outcome> outcome = answer->take_within(confirm_wait_);
  if (!outcome) {
    tray_log().warning("Confirm dialog not answered within " +
                       std::to_string(confirm_wait_.count()) + " ms; taken as no");
    return false;
  }
  if (outcome->failure) {
    tray_log().warning("Confirm dialog failed: " + *outcome->failure);
    return false;
  }
  return outcome->yes;
}

UiWorker& ui_worker() {
  // Never destroyed: its thread serves windows until the process ends.
  static UiWorker* const worker = new UiWorker();
  return *worker;
}

}  // namespace halvenor
