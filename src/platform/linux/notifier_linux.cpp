// libnotify is loaded with dlopen() at the first notification, not linked: it brings gdk-pixbuf
// and the image libraries with it, memory that most runs never need (reminders come at most a
// couple of times a day). Its header gives the types and the signatures its symbols are looked
// up with. GLib and GIO, which the tray icon links, are called directly: the library finds the
// very same ones in the process.
#include <dlfcn.h>
#include <libnotify/notify.h>

#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/linux/glib_support.h"
#include "platform/linux/linux_platform.h"

namespace halvenor::platform {
namespace {

// libnotify keeps process-wide state (the application name, one cached D-Bus proxy) without
// locks of its own, so every use of it goes through this mutex.
std::mutex& libnotify_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The functions of libnotify the notifier calls, looked up once it is loaded.
struct LibnotifyFunctions {
  decltype(&notify_init) init = nullptr;
  decltype(&notify_notification_new) notification_new = nullptr;
  decltype(&notify_notification_set_timeout) set_timeout = nullptr;
  decltype(&notify_notification_show) show = nullptr;
};

struct LibnotifyState {
  std::string failure;  // why it cannot be used; empty when it can
  LibnotifyFunctions call;
  // libnotify's proxy subscribes to the daemon's signals in the thread-default main context
  // of whichever thread created it. The only GLib loop of the agent (the tray icon's) is not
  // for them, so they would pile up unseen; they go to this private context instead, which
  // show() drains on every call.
  GMainContext* context = nullptr;
};

template <typename Function>
bool look_up(void* library, const char* name, Function& function, std::string& failure) {
  dlerror();
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    failure = "libnotify lacks " + std::string(name);
    return false;
  }
  function = reinterpret_cast<Function>(symbol);
  return true;
}

// Loads `library` and initialises libnotify, once per library name for the whole process (a
// failure too is kept: a library that is missing stays missing). The library stays loaded:
// GLib cannot be unloaded safely once its threads have started. Call with libnotify_mutex() held.
LibnotifyState& libnotify_state(const std::string& library) {
  static std::map<std::string, std::unique_ptr<LibnotifyState>> loaded;
  std::unique_ptr<LibnotifyState>& slot = loaded[library];
  if (slot) {
    return *slot;
  }
  slot = std::make_unique<LibnotifyState>();
  LibnotifyState& state = *slot;
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    state.failure =
        "cannot load " + library + ": " + (reason != nullptr ? reason : "unknown error");
    return state;
  }
  LibnotifyFunctions& f = state.call;
  // dlsym() on the handle also finds the symbols of the libraries libnotify needs (GLib, GIO,
  // GObject), which are the very ones its objects belong to.
  const bool found =
      look_up(handle, "notify_init", f.init, state.failure) &&
      look_up(handle, "notify_notification_new", f.notification_new, state.failure) &&
      look_up(handle, "notify_notification_set_timeout", f.set_timeout, state.failure) &&
      look_up(handle, "notify_notification_show", f.show, state.failure);
  if (!found) {
    return state;
  }
  if (!f.init("Halvenor")) {
    state.failure = "libnotify did not initialise";
    return state;
  }
  state.context = g_main_context_new();
  return state;
}

void drain(GMainContext* context) {
  while (g_main_context_iteration(context, FALSE)) {
  }
}

// Makes `context` the calling thread's default for the life of the object.
class ThreadDefaultContext {
 public:
  explicit ThreadDefaultContext(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ~ThreadDefaultContext() { g_main_context_pop_thread_default(context_); }
  ThreadDefaultContext(const ThreadDefaultContext&) = delete;
  ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

 private:
  GMainContext* context_;
};

gint timeout_milliseconds(int display_seconds) {
  if (display_seconds <= 0) {
    return NOTIFY_EXPIRES_DEFAULT;  // 0 would mean "never expires"; let the daemon decide
  }
  if (display_seconds > INT_MAX / 1000) {
    return INT_MAX;
  }
  return display_seconds * 1000;
}

}  // namespace

LinuxNotifier::LinuxNotifier(std::string library) : library_(std::move(library)) {}

Result<void> LinuxNotifier::show(const std::string& title, const std::string& message,
                                 int display_seconds) {
  std::lock_guard lock(libnotify_mutex());
  LibnotifyState& state = libnotify_state(library_);
  if (!state.failure.empty()) {
    return Result<void>::failure("cannot show a notification: " + state.failure);
  }
  const LibnotifyFunctions& call = state.call;
  ThreadDefaultContext thread_default(state.context);
  drain(state.context);

  // Taken here first, so that libnotify's proxy uses this same connection, which does not end
  // the process when the bus goes, and never one that GLib would start itself.
  Result<GDBusConnection*> shared = shared_session_bus();
  if (!shared) {
    return Result<void>::failure("cannot show a notification: " + shared.error());
  }
  GDBusConnection* bus = shared.value();
  GError* error = nullptr;

  NotifyNotification* notification =
      call.notification_new(valid_utf8(title).c_str(), valid_utf8(message).c_str(), nullptr);
  call.set_timeout(notification, timeout_milliseconds(display_seconds));
  const bool shown = call.show(notification, &error);
  g_object_unref(notification);
  g_object_unref(bus);
  drain(state.context);
  if (!shown) {
    return Result<void>::failure("cannot show a notification: " +
                                 take_error(error, "the notification daemon refused it"));
  }
  if (error != nullptr) {
    g_error_free(error);
  }
  return Result<void>::success();
}

}  // namespace halvenor::platform
