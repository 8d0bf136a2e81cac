#include "ui/tk/tk_interpreter.h"

#include <tcl.h>
#include <tk.h>

#include <filesystem>
#include <mutex>

#include "base/logging.h"
#include "base/text.h"
#include "platform/environment.h"

namespace halvenor::tk {
namespace {

const logging::Logger& tk_log() {
  static const logging::Logger logger("Tk");
  return logger;
}

// Tcl learns where the program is once per process, before the first interpreter.
void find_executable_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string path = path_to_utf8(platform::executable_path());
    Tcl_FindExecutable(path.c_str());
  });
}

// An installed Windows folder is flat: the DLLs sit beside the program and their script libraries
// in lib/. Tcl would look in {program}/../lib, outside the folder, so it is told. Elsewhere (and
// when the folder has no such library, as in a build folder) Tcl finds its library its own way.
void name_the_script_library(Tcl_Interp* interp) {
  const std::filesystem::path library =
      platform::executable_path().parent_path() / "lib" / "tcl8.6";
  std::error_code ignored;
  if (!std::filesystem::exists(library / "init.tcl", ignored)) {
    return;
  }
  const std::string text = path_to_utf8(std::filesystem::path(library.generic_string()));
  Tcl_SetVar(interp, "tcl_library", text.c_str(), TCL_GLOBAL_ONLY);
}

// Whether this thread has set up Tcl's per-thread memory by making an interpreter.
thread_local bool thread_used_tcl = false;

struct CommandHolder {
  Command command;
};

int run_command(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* holder = static_cast<CommandHolder*>(data);
  Words arguments;
  arguments.reserve(objc > 1 ? static_cast<std::size_t>(objc - 1) : 0);
  for (int i = 1; i < objc; ++i) {
    int length = 0;
    const char* bytes = Tcl_GetStringFromObj(objv[i], &length);
    arguments.emplace_back(bytes, static_cast<std::size_t>(length));
  }
  try {
    const std::string result = holder->command(arguments);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(result.data(), static_cast<int>(result.size())));
    return TCL_OK;
  } catch (const std::exception& e) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(e.what(), -1));
    return TCL_ERROR;
  } catch (...) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("unknown C++ exception", -1));
    return TCL_ERROR;
  }
}

void release_command(ClientData data) {
  delete static_cast<CommandHolder*>(data);
}

std::string result_text(Tcl_Interp* interp) {
  int length = 0;
  const char* bytes = Tcl_GetStringFromObj(Tcl_GetObjResult(interp), &length);
  return std::string(bytes, static_cast<std::size_t>(length));
}

}  // namespace

struct Interpreter::Timer {
  Interpreter* owner;
  int number;
  std::function<void()> command;
  Tcl_TimerToken token;
};

Result<std::unique_ptr<Interpreter>> Interpreter::create() {
  find_executable_once();
  thread_used_tcl = true;
  Tcl_Interp* interp = Tcl_CreateInterp();
  if (interp == nullptr) {
    return Result<std::unique_ptr<Interpreter>>::failure("Tcl could not create an interpreter");
  }
  name_the_script_library(interp);
  if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
    std::string error = result_text(interp);
    Tcl_DeleteInterp(interp);
    return Result<std::unique_ptr<Interpreter>>::failure(std::move(error));
  }
  std::unique_ptr<Interpreter> made(new Interpreter(interp));
  // An error in a binding or a timer would otherwise open Tk's own error dialog on the child's
  // screen; it is logged instead.
  const std::string handler = made->add_command([raw = made.get()](const Words& arguments) {
    raw->report_background_error(arguments.empty() ? std::string("unknown error") : arguments[0]);
    return std::string();
  });
  made->call({"interp", "bgerror", "", handler});
  return Result<std::unique_ptr<Interpreter>>::success(std::move(made));
}

Interpreter::Interpreter(Tcl_Interp* interp) : interp_(interp) {}

void Interpreter::finish_thread() {
  // Tcl crashes when asked to hand back a thread's memory that it never set up: a thread that
  // made no interpreter has nothing to give.
  if (thread_used_tcl) {
    thread_used_tcl = false;
    Tcl_FinalizeThread();
  }
}

Interpreter::~Interpreter() {
  for (auto& [number, timer] : timers_) {
    Tcl_DeleteTimerHandler(timer->token);
  }
  timers_.clear();
  if (Tk_MainWindow(interp_) != nullptr) {
    Words destroy = {"destroy", "."};
    try_call(destroy);
  }
  Tcl_DeleteInterp(interp_);
}

Result<std::string> Interpreter::try_call(const Words& words) {
  std::vector<Tcl_Obj*> objects;
  objects.reserve(words.size());
  for (const std::string& word : words) {
    Tcl_Obj* object = Tcl_NewStringObj(word.data(), static_cast<int>(word.size()));
    Tcl_IncrRefCount(object);
    objects.push_back(object);
  }
  const int code =
      Tcl_EvalObjv(interp_, static_cast<int>(objects.size()), objects.data(), TCL_EVAL_GLOBAL);
  for (Tcl_Obj* object : objects) {
    Tcl_DecrRefCount(object);
  }
  std::string text = result_text(interp_);
  Tcl_ResetResult(interp_);
  if (code != TCL_OK) {
    return Result<std::string>::failure(std::move(text));
  }
  return Result<std::string>::success(std::move(text));
}

std::string Interpreter::call(const Words& words) {
  Result<std::string> result = try_call(words);
  if (!result.ok()) {
    throw TkError(result.error());
  }
  return std::move(result).value();
}

std::string Interpreter::add_command(Command command) {
  const std::string name = "::halvenor::command" + std::to_string(next_command_++);
  if (next_command_ == 1) {
    Tcl_Eval(interp_, "namespace eval ::halvenor {}");
  }
  auto* holder = new CommandHolder{std::move(command)};
  Tcl_CreateObjCommand(interp_, name.c_str(), run_command, holder, release_command);
  return name;
}

void Interpreter::bind(const std::string& widget, const std::string& sequence, Command command,
                       const std::vector<std::string>& fields) {
  // A binding's script is text that Tk substitutes %-fields into. It is made only of the
  // command's own name (letters, digits and colons) and the field names the program chose.
  std::string script = add_command(std::move(command));
  for (const std::string& field : fields) {
    script += ' ';
    script += field;
  }
  call({"bind", widget, sequence, script});
}

int Interpreter::after(int milliseconds, std::function<void()> command) {
  const int number = next_timer_++;
  auto timer = std::make_unique<Timer>(Timer{this, number, std::move(command), nullptr});
  timer->token = Tcl_CreateTimerHandler(milliseconds, &Interpreter::fire, timer.get());
  timers_.emplace(number, std::move(timer));
  return number;
}

void Interpreter::cancel_after(int timer) {
  auto found = timers_.find(timer);
  if (found == timers_.end()) {
    return;
  }
  Tcl_DeleteTimerHandler(found->second->token);
  timers_.erase(found);
}

void Interpreter::fire(void* data) {
  auto* timer = static_cast<Timer*>(data);
  Interpreter* owner = timer->owner;
  // The timer leaves the table before it runs, so its command may schedule the next one (or
  // cancel others) freely.
  auto found = owner->timers_.find(timer->number);
  std::unique_ptr<Timer> running = std::move(found->second);
  owner->timers_.erase(found);
  // Tcl's C frames lie between here and the event loop: nothing may be thrown through them.
  try {
    running->command();
  } catch (const std::exception& e) {
    owner->report_background_error(e.what());
  } catch (...) {
    owner->report_background_error("unknown C++ exception");
  }
}

void Interpreter::report_background_error(const std::string& error) {
  background_error_ = error;
  tk_log().error("Tk event handler failed: " + error);
}

std::string Interpreter::option(const std::string& widget, const std::string& name) {
  return call({widget, "cget", name});
}

void Interpreter::configure(const std::string& widget, const Words& options) {
  Words words = {widget, "configure"};
  words.insert(words.end(), options.begin(), options.end());
  call(words);
}

void Interpreter::process_pending_events() {
  while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0) {
  }
}

bool Interpreter::process_one_event() {
  return Tcl_DoOneEvent(TCL_ALL_EVENTS) != 0;
}

void Interpreter::run_until_destroyed() {
  while (main_window_exists()) {
    if (!process_one_event()) {
      return;
    }
  }
}

bool Interpreter::main_window_exists() {
  const bool exists = Tk_MainWindow(interp_) != nullptr;
  Tcl_ResetResult(interp_);
  return exists;
}

}  // namespace halvenor::tk
