#include <libnotify/notify.h>

#include <climits>
#include <mutex>
#include <string>

#include "platform/linux/linux_platform.h"

namespace halvenor::platform {
namespace {

// libnotify keeps process-wide state (the application name, one cached D-Bus proxy) without
// locks of its own, so every use of it goes through this mutex.
std::mutex& libnotify_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct LibnotifyState {
  bool initialised = false;
  // libnotify's proxy subscribes to the daemon's signals in the thread-default main context
  // of whichever thread created it. Nothing in the agent runs a GLib main loop, so those
  // signals would pile up unseen; they go to this private context instead, which show()
  // drains on every call.
  GMainContext* context = nullptr;
};

LibnotifyState& libnotify_state() {
  static std::once_flag once;
  static LibnotifyState state;
  std::call_once(once, [] {
    state.initialised = notify_init("Halvenor");
    state.context = g_main_context_new();
  });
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

std::string take_error(GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr && *error->message != '\0'
                         ? error->message
                         : fallback;
  if (error != nullptr) {
    g_error_free(error);
  }
  return text;
}

// D-Bus strings must be valid UTF-8; GLib refuses anything else with a critical warning and
// sends a malformed call. Text from the backend is not trusted to be clean.
std::string valid_utf8(const std::string& text) {
  gchar* cleaned = g_utf8_make_valid(text.c_str(), -1);
  std::string result = cleaned;
  g_free(cleaned);
  return result;
}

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

Result<void> LinuxNotifier::show(const std::string& title, const std::string& message,
                                 int display_seconds) {
  std::lock_guard lock(libnotify_mutex());
  LibnotifyState& state = libnotify_state();
  if (!state.initialised) {
    return Result<void>::failure("cannot show a notification: libnotify did not initialise");
  }
  ThreadDefaultContext thread_default(state.context);
  drain(state.context);

  // GLib's shared session-bus connection raises SIGTERM in the whole process when the bus goes
  // away (the user's session restarting, say). A notification channel must never end the
  // agent, so it is switched off here; libnotify's proxy then uses this same connection.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    return Result<void>::failure("cannot show a notification: " +
                                 take_error(error, "no session bus"));
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);

  NotifyNotification* notification =
      notify_notification_new(valid_utf8(title).c_str(), valid_utf8(message).c_str(), nullptr);
  notify_notification_set_timeout(notification, timeout_milliseconds(display_seconds));
  const bool shown = notify_notification_show(notification, &error);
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
