#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct Tcl_Interp;

namespace halvenor::tk {

// A Tcl or Tk failure: the text is Tcl's own error message.
class TkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The words of one Tcl command. Each word reaches Tcl as one list element, never as script text,
// so a word such as "[exit]", "$x" or "{" is only ever a value.
using Words = std::vector<std::string>;

// A C++ operation registered as a Tcl command. It receives the command's arguments (the words
// after its name); what it returns becomes the command's result. An exception it throws becomes a
// Tcl error carrying the exception's text.
using Command = std::function<std::string(const Words& arguments)>;

// One Tcl interpreter with Tk loaded, with its main window ".". It belongs to the thread that
// created it: every call, event and destruction happens on that thread (Tcl's rule for threaded
// builds). Destroying it destroys its windows and releases every command registered on it.
class Interpreter {
 public:
  // Creates the interpreter and loads Tk. Fails with Tcl's text when Tk cannot start, for example
  // when there is no display to connect to.
  static Result<std::unique_ptr<Interpreter>> create();
  ~Interpreter();

  // Hands back what Tcl keeps for the calling thread. A thread that is done with Tcl calls it
  // after its last interpreter has gone; a thread that uses Tcl until the process ends need not.
  static void finish_thread();

  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Runs one command, its words passed as they are. Returns its result, or Tcl's error text.
  Result<std::string> try_call(const Words& words);
  // The same, with a Tcl error thrown as TkError.
  std::string call(const Words& words);

  // Registers `command` under a fresh name (one that needs no quoting) and returns the name, to be
  // given as a widget's -command, to `after` or to a protocol handler.
  std::string add_command(Command command);
  // Binds `sequence` on `widget` to `command`, which receives the event fields named in
  // `fields` (for example {"%x", "%y"}), in that order.
  void bind(const std::string& widget, const std::string& sequence, Command command,
            const std::vector<std::string>& fields = {});
  // Runs `command` once, on this thread's event loop, after `milliseconds`; returns the timer's
  // number for cancel_after. Timers still waiting when the interpreter goes are dropped with it.
  int after(int milliseconds, std::function<void()> command);
  void cancel_after(int timer);

  // A widget option as the widget holds it now (`cget`).
  std::string option(const std::string& widget, const std::string& name);
  // Sets options on a widget: {"-text", "...", "-fg", "..."}.
  void configure(const std::string& widget, const Words& options);

  // Processes every event that is ready and returns without waiting.
  void process_pending_events();
  // Waits for and processes one event (a timer, a window event); false when none came because
  // no windows and no timers remain.
  bool process_one_event();
  // Runs the event loop until the main window is destroyed.
  void run_until_destroyed();
  // Whether the main window "." still exists.
  bool main_window_exists();

  Tcl_Interp* raw() const { return interp_; }
  // An error raised in an event handler (a binding, a timer, a button) has no caller to receive
  // it; it is logged and kept here, "" when there was none.
  const std::string& last_background_error() const { return background_error_; }

 private:
  struct Timer;
  explicit Interpreter(Tcl_Interp* interp);
  static void fire(void* data);
  void report_background_error(const std::string& error);
  Tcl_Interp* interp_;
  std::map<int, std::unique_ptr<Timer>> timers_;
  int next_timer_ = 0;
  int next_command_ = 0;
  std::string background_error_;
};

}  // namespace halvenor::tk
