// A desktop's notification service for the tests: it owns org.freedesktop.Notifications on the
// session bus that DBUS_SESSION_BUS_ADDRESS names and appends one JSON line per notification to
// the file given as its argument:
//   {"at": "2026-12-17 10:04:05,123", "app": ..., "summary": ..., "body": ..., "timeout": ...}
// with the local time in the agent log's form. It refuses a notification titled "refuse me",
// announces every other one as closed at once (as a daemon does when the user dismisses it),
// writes "ready" to the file named by its second argument once it owns the name, and runs until
// it is killed.
#include <gio/gio.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// Exports one notification object on the session bus and records what clients send to it. main
// connects, registers the object, acquires the name and only then writes the ready file, so a test
// that waits for that file finds the name owned. After that the main loop hands each method call
// to on_call, which answers it and, for an accepted Notify, appends a line to the record file.
// Calls are handled on the main loop's thread, so the globals below need no lock.
constexpr char kInterface[] = R"(<node>
  <interface name='org.freedesktop.Notifications'>
    <method name='Notify'>
      <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
      <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>
      <arg type='u' direction='out'/>
    </method>
    <method name='GetCapabilities'><arg type='as' direction='out'/></method>
    <method name='GetServerInformation'>
      <arg type='s' direction='out'/><arg type='s' direction='out'/>
      <arg type='s' direction='out'/><arg type='s' direction='out'/>
    </method>
    <method name='CloseNotification'><arg type='u' direction='in'/></method>
    <signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>
    <signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>
  </interface>
</node>)";

// Set once in main before the object is registered, so on_call finds it filled in.
std::string record_path;
// Incremented before use, so the first notification gets id 1; the notification protocol does not
// allow a server to hand out 0.
guint32 last_id = 0;

std::string local_time_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same instant as the seconds, so the fraction belongs to the second printed: a
  // count ending in 5123 ms gives 123.
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d,%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(milliseconds));
  return text;
}

void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
             gpointer) {
  const std::string name = method;
  if (name == "Notify") {
    const gchar* app = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    gint32 timeout = 0;
    // The indexes are positions in the Notify signature above: 0, 3, 4 and 7 are read, the other
    // arguments are ignored. GDBus checks a call against that signature before it gets here, so
    // the types fit. "&s" borrows the text from parameters, so these pointers are not freed and
    // must not outlive the call.
    g_variant_get_child(parameters, 0, "&s", &app);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    g_variant_get_child(parameters, 7, "i", &timeout);
    // Returns before anything is recorded or numbered, so a refused notification leaves no line in
    // the file and uses up no id.
    if (std::string(summary) == "refuse me") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "the daemon refuses this one");
      return;
    }
    const nlohmann::json line = {{"at", local_time_now()},
                                 {"app", app},
                                 {"summary", summary},
                                 {"body", body},
                                 {"timeout", timeout}};
    // The line is written and the file closed before the reply goes out, so a client whose call
    // has returned can already find its record.
    std::ofstream(record_path, std::ios::app) << line.dump() << '\n' << std::flush;
    const guint32 id = ++last_id;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    // Sent to the caller alone, not broadcast, and after the reply, so the client has been sent
    // the id before it is told that this id is closed.
    g_dbus_connection_emit_signal(connection, sender, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "NotificationClosed",
                                  g_variant_new("(uu)", id, 2u), nullptr);
  } else if (name == "GetCapabilities") {
    // The "^as" format finds the end of the array by its closing nullptr.
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "stand-in", "halvenor-tests", "1", "1.2"));
  } else {
    // CloseNotification ends here; a null value sends an empty reply, which fits a method without
    // out arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: notification_service RECORD_FILE READY_FILE\n");
    return 2;
  }
  record_path = argv[1];
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, &error);
  // Only method calls have a handler; the interface declares no properties, so the getter and
  // setter stay null.
  const GDBusInterfaceVTable table = {on_call, nullptr, nullptr, {}};
  // Done before the name is requested, so that whoever sees the name owned also finds the object
  // behind it. A registration id of 0 means failure.
  if (g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                        &table, nullptr, nullptr, &error) == 0) {
    std::fprintf(stderr, "cannot export: %s\n", error->message);
    return 1;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "cannot own the name: %s\n", error->message);
    return 1;
  }
  guint32 outcome = 0;
  g_variant_get(reply, "(u)", &outcome);
  g_variant_unref(reply);
  // The call can succeed without granting ownership, so the outcome is checked apart from the
  // error.
  if (outcome != 1) {  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    std::fprintf(stderr, "the name has another owner\n");
    return 1;
  }
  // A call that arrives between this line and the start of the loop waits in the queue until the
  // loop dispatches it.
  std::ofstream(argv[2]) << "ready" << std::flush;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
