/*
 * Finds a window by its exact title over a display connection of its own, then sends it a close
 * request as a client message. The search lists the root's children afresh on each poll and reads
 * each one's title until one matches, so a window that is mapped or titled late is still found.
 * The connection closes on every return path.
 */
#include "support/x11_window.h"

#include <memory>
#include <optional>
#include <string>

#include "support/bounded_wait.h"

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace halvenor::testing {
namespace {

using DisplayHandle = std::unique_ptr<Display, int (*)(Display*)>;

// The window's UTF-8 title (_NET_WM_NAME, which Tk sets beside WM_NAME).
std::optional<std::string> title_of(Display* display, Window window) {
  const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  // The length 1024 counts 32-bit units, so at most 4096 bytes of a title are read. A missing
  // property or one of another type still returns Success, but with no data, hence the null check.
  if (XGetWindowProperty(display, window, name, 0, 1024, False, utf8, &type, &format, &count,
                         &remaining, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(data), count);
  XFree(data);
  return text;
}

// The top-level windows are the root's children: the private server runs no window manager that
// would wrap them in frames of its own.
std::optional<Window> find_titled(Display* display, const std::string& title) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
    return std::nullopt;
  }
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    // An untitled window gives nullopt, which equals no string, not even an empty title.
    if (title_of(display, children[i]) == title) {
      found = children[i];
    }
  }
  if (children != nullptr) {
    XFree(children);
  }
  return found;
}

}  // namespace

bool close_window_titled(const std::string& display_name, const std::string& title,
                         std::chrono::milliseconds limit) {
  DisplayHandle display(XOpenDisplay(display_name.c_str()), XCloseDisplay);
  if (!display) {
    return false;
  }
  std::optional<Window> window;
  if (!wait_until([&] { return (window = find_titled(display.get(), title)).has_value(); },
                  limit)) {
    return false;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = *window;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // With format 32 the data is passed as longs, whatever the size of long.
  event.xclient.data.l[0] =
      static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(display.get(), *window, False, NoEventMask, &event);
  XFlush(display.get());
  return true;
}

}  // namespace halvenor::testing
