#pragma once

// What the GLib users of the Linux platform (the tray icon, the notifier) share.

#include <glib.h>

#include <string>

namespace halvenor::platform {

// D-Bus strings must be valid UTF-8: GLib refuses anything else with a critical warning and
// sends nothing or a malformed call. Tooltips and notifications carry text from the backend.
std::string valid_utf8(const std::string& text);

// The error's message (or `fallback` when it has none), and the error freed.
std::string take_error(GError* error, const char* fallback);

}  // namespace halvenor::platform
