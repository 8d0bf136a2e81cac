#include "platform/linux/glib_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace halvenor::platform {

std::string valid_utf8(const std::string& text) {
  gchar* cleaned = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  std::string result = cleaned;
  g_free(cleaned);
  return result;
}

std::string take_error(GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr && *error->message != '\0'
                         ? error->message
                         : fallback;
  if (error != nullptr) {
    g_error_free(error);
  }
  return text;
}

Result<std::string> existing_session_bus_address() {
  const char* given = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (given != nullptr && *given != '\0') {
    // An address list may ask GLib to start a bus itself, with the same fork as below.
    if (std::string_view(given).find("autolaunch:") != std::string_view::npos) {
      return Result<std::string>::failure(
          "DBUS_SESSION_BUS_ADDRESS asks for a bus to be started (autolaunch), which is not "
          "done");
    }
    return Result<std::string>::success(valid_utf8(given));
  }
  // GLib's own next place, taken under the same conditions: a socket of this user's.
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat status {};
    if (::stat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
        status.st_uid == ::getuid()) {
      gchar* escaped = g_dbus_address_escape_value(socket.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return Result<std::string>::success(valid_utf8(address));
    }
  }
  return Result<std::string>::failure(
      "DBUS_SESSION_BUS_ADDRESS is not set and there is no bus socket in XDG_RUNTIME_DIR");
}

Result<GDBusConnection*> shared_session_bus() {
  const Result<std::string> address = existing_session_bus_address();
  if (!address) {
    return Result<GDBusConnection*>::failure("no session bus: " + address.error());
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    return Result<GDBusConnection*>::failure("no session bus at " + address.value() + ": " +
                                             take_error(error, "unknown reason"));
  }
  // GLib's default for the shared connection is to raise SIGTERM in the whole process when the
  // bus goes away (a session restarting, say). Neither an icon nor a notification may end the
  // agent.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return Result<GDBusConnection*>::success(bus);
}

}  // namespace halvenor::platform
