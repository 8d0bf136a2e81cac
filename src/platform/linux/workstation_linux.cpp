#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>

#include "platform/environment.h"
#include "platform/linux/linux_platform.h"

namespace halvenor::platform {
namespace {

constexpr double helper_timeout_seconds = 5;

bool ran_successfully(const Result<ProcessOutput>& run) {
  return run.ok() && run.value().exit_code == 0;
}

std::string_view trimmed(std::string_view text) {
  const char* space = " \t\r\n";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Xlib's default handler ends the process on any protocol error, and a BadWindow is expected
// whenever the active window closes between reading its id and asking for its class. The failing
// call then just reports failure, which the code below handles.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

void install_x_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(ignore_x_error); });
}

// Closes the display connection on every path out.
struct DisplayConnection {
  Display* display;
  explicit DisplayConnection(Display* opened) : display(opened) {}
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;
  ~DisplayConnection() {
    if (display != nullptr) {
      XCloseDisplay(display);
    }
  }
};

std::string active_x_window_class() {
  install_x_error_handler();
  DisplayConnection connection(XOpenDisplay(nullptr));
  Display* display = connection.display;
  if (display == nullptr) {
    return "";
  }
  Atom active_window_atom = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
  if (active_window_atom == None) {
    return "";  // no window manager that reports the active window
  }
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long item_count = 0;
  unsigned long bytes_after = 0;
  unsigned char* property = nullptr;
  int status = XGetWindowProperty(display, DefaultRootWindow(display), active_window_atom, 0, 1,
                                  False, XA_WINDOW, &actual_type, &actual_format, &item_count,
                                  &bytes_after, &property);
  Window active = None;
  if (status == Success && property != nullptr && actual_type == XA_WINDOW && actual_format == 32 &&
      item_count >= 1) {
    // Format-32 data comes back as an array of long, whatever the size of long.
    active = static_cast<Window>(reinterpret_cast<unsigned long*>(property)[0]);
  }
  if (property != nullptr) {
    XFree(property);
  }
  if (active == None) {
    return "";
  }
  XClassHint hint{};
  std::string window_class;
  if (XGetClassHint(display, active, &hint) != 0) {
    if (hint.res_class != nullptr) {
      window_class = hint.res_class;
    }
  }
  if (hint.res_name != nullptr) {
    XFree(hint.res_name);
  }
  if (hint.res_class != nullptr) {
    XFree(hint.res_class);
  }
  return window_class;
}

}  // namespace

LinuxWorkstation::LinuxWorkstation(ProcessRunner& processes) : processes_(processes) {}

bool LinuxWorkstation::lock() {
  if (ran_successfully(processes_.run("loginctl", {"lock-session"}, helper_timeout_seconds))) {
    return true;
  }
  // Sessions that logind does not manage (or that no locker listens to) may still have a
  // screen saver that locks.
  return ran_successfully(processes_.run("xdg-screensaver", {"lock"}, helper_timeout_seconds));
}

std::string LinuxWorkstation::foreground_window_class() {
  // X11 knows nothing of the lock screen, so logind is asked first; the name matches what the
  // Windows build reports for its lock screen.
  std::string session = "auto";
  if (auto id = get_env("XDG_SESSION_ID"); id && !id->empty()) {
    session = *id;
  }
  auto locked = processes_.run("loginctl", {"show-session", session, "-p", "LockedHint", "--value"},
                               helper_timeout_seconds);
  if (ran_successfully(locked) && trimmed(locked.value().standard_output) == "yes") {
    return "LockScreen";
  }
  return active_x_window_class();
}

}  // namespace halvenor::platform
