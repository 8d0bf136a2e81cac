#pragma once

// What the GLib users of the Linux platform (the tray icon, the notifier) share.

#include <gio/gio.h>
#include <glib.h>

#include <string>

#include "base/result.h"

namespace halvenor::platform {

// D-Bus strings must be valid UTF-8: GLib refuses anything else with a critical warning and
// sends nothing or a malformed call. Tooltips and notifications carry text from the backend.
std::string valid_utf8(const std::string& text);

// The error's message (or `fallback` when it has none), and the error freed.
std::string take_error(GError* error, const char* fallback);

// The process's shared session-bus connection (a new reference, never set to end the process
// when the bus goes), or why there is none ("no session bus…"). The tray icon, the notifier and
// libdbusmenu-glib all use this one connection.
//
// Only a bus that is already there is taken: DBUS_SESSION_BUS_ADDRESS, else the socket "bus" in
// XDG_RUNTIME_DIR. Without either GLib would start a bus of its own through dbus-launch, and it
// forks the whole process to do so. By then the agent has many threads, and Tcl's fork handler
// allocates in the child: when the overlay's thread held Tcl's allocator lock at that moment, the
// child waits for it for ever and the caller waits for the child, so the tray never came and the
// main thread no longer answered Ctrl+C. A bus started that way would belong to this process
// alone, with no tray host and no notification service on it, so nothing is lost.
Result<GDBusConnection*> shared_session_bus();

// The address of a session bus that is already there, or why there is none. Never starts one.
Result<std::string> existing_session_bus_address();

}  // namespace halvenor::platform
