#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <time.h>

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

// The display named by $DISPLAY, with X errors reported as failed calls; check `display` for
// nullptr (no display, or it refused the connection).
DisplayConnection open_display() {
  install_x_error_handler();
  return DisplayConnection(XOpenDisplay(nullptr));
}

// The window the window manager reports as active; None when there is none or no window manager
// that reports it.
Window active_x_window(Display* display) {
  Atom active_window_atom = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
  if (active_window_atom == None) {
    return None;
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
  return active;
}

std::string x_window_class(Display* display, Window window) {
  XClassHint hint{};
  std::string window_class;
  if (XGetClassHint(display, window, &hint) != 0) {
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

// Where a window sits on the screen; nothing when it cannot be read (it may have closed since
// its id was read).
std::optional<Workstation::Rect> x_window_rect(Display* display, Window window) {
  // The attributes give the position relative to the parent, which under a reparenting window
  // manager is its frame; only the translation says where the window sits on the screen.
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) == 0) {
    return std::nullopt;
  }
  int x = 0;
  int y = 0;
  Window child = None;
  if (!XTranslateCoordinates(display, window, attributes.root, 0, 0, &x, &y, &child)) {
    return std::nullopt;
  }
  return Workstation::Rect{x, y, static_cast<long>(x) + attributes.width,
                           static_cast<long>(y) + attributes.height};
}

// The primary monitor as RandR describes it (the first one when none is marked primary);
// nothing when the server has no RandR 1.5 or reports no monitor.
std::optional<Workstation::Size> randr_primary_monitor(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) ||
      !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
    return std::nullopt;
  }
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (monitors == nullptr) {
    return std::nullopt;
  }
  std::optional<Workstation::Size> size;
  for (int i = 0; i < count; ++i) {
    if (monitors[i].primary || !size) {
      size = Workstation::Size{monitors[i].width, monitors[i].height};
      if (monitors[i].primary) {
        break;
      }
    }
  }
  XRRFreeMonitors(monitors);
  return size;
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

bool LinuxWorkstation::session_locked() {
  std::string session = "auto";
  if (auto id = get_env("XDG_SESSION_ID"); id && !id->empty()) {
    session = *id;
  }
  // "--" ends the options: a session id that begins with a dash stays a session id.
  auto locked =
      processes_.run("loginctl", {"show-session", "-p", "LockedHint", "--value", "--", session},
                     helper_timeout_seconds);
  return ran_successfully(locked) && trimmed(locked.value().standard_output) == "yes";
}

std::string LinuxWorkstation::foreground_window_class() {
  // X11 knows nothing of the lock screen, so logind is asked first; the name matches what the
  // Windows build reports for its lock screen.
  if (session_locked()) {
    return "LockScreen";
  }
  DisplayConnection connection = open_display();
  Display* display = connection.display;
  if (display == nullptr) {
    return "";
  }
  const Window active = active_x_window(display);
  return active == None ? "" : x_window_class(display, active);
}

std::optional<Workstation::ForegroundWindow> LinuxWorkstation::foreground_window() {
  DisplayConnection connection = open_display();
  Display* display = connection.display;
  if (display == nullptr) {
    return std::nullopt;
  }
  const Window active = active_x_window(display);
  if (active == None) {
    return std::nullopt;
  }
  // While logind says the session is locked, the lock screen is in front, whatever X names as
  // active: a video playing full screen behind it is not. The lock screen has no rectangle.
  // logind is asked only when X has a window to offer, to spare a child process per idle pass.
  if (session_locked()) {
    return ForegroundWindow{"LockScreen", std::nullopt};
  }
  // Class and rectangle of the same window id.
  return ForegroundWindow{x_window_class(display, active), x_window_rect(display, active)};
}

std::uint32_t LinuxWorkstation::tick_count() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Truncation is the point: callers compare ticks the way the Windows 32-bit tick count works,
  // wrapping after about 49.7 days.
  std::uint64_t milliseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                               static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
  return static_cast<std::uint32_t>(milliseconds);
}

std::uint32_t LinuxWorkstation::last_input_tick() {
  DisplayConnection connection = open_display();
  Display* display = connection.display;
  if (display == nullptr) {
    return 0;
  }
  int event_base = 0;
  int error_base = 0;
  if (!XScreenSaverQueryExtension(display, &event_base, &error_base)) {
    return 0;
  }
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr) {
    return 0;
  }
  std::optional<unsigned long> idle_milliseconds;
  if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) != 0) {
    idle_milliseconds = info->idle;
  }
  XFree(info);
  if (!idle_milliseconds) {
    return 0;
  }
  // X only knows how long ago the input was; turning that into a tick on the wrapping clock
  // wraps the same way (unsigned arithmetic is modulo 2^32).
  return tick_count() - static_cast<std::uint32_t>(*idle_milliseconds);
}

Workstation::Size LinuxWorkstation::primary_screen_size() {
  DisplayConnection connection = open_display();
  Display* display = connection.display;
  if (display == nullptr) {
    return {};
  }
  // The X screen spans every monitor; a window filling one of two monitors is full screen
  // there, so the primary monitor is the measure.
  if (const auto monitor = randr_primary_monitor(display)) {
    return *monitor;
  }
  int screen = DefaultScreen(display);
  return {DisplayWidth(display, screen), DisplayHeight(display, screen)};
}

std::optional<std::string> LinuxWorkstation::session_client_name() {
  // The display is opened only to learn whether there is a session to ask about at all;
  // without one the answer is unknown rather than "local".
  DisplayConnection connection = open_display();
  if (connection.display == nullptr) {
    return std::nullopt;
  }
  return remote_display_host(get_env("DISPLAY").value_or(""));
}

std::string remote_display_host(std::string_view display) {
  std::size_t colon = display.rfind(':');
  if (colon == std::string_view::npos) {
    return "";
  }
  std::string_view host = display.substr(0, colon);
  if (!host.empty() && host.front() == '/') {
    return "";  // the path of a local socket, as some session launchers set it
  }
  if (std::size_t slash = host.find('/'); slash != std::string_view::npos) {
    std::string_view protocol = host.substr(0, slash);
    if (protocol == "unix" || protocol == "local") {
      return "";
    }
    host = host.substr(slash + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);  // a bracketed IPv6 address
  }
  if (host == "unix") {
    return "";
  }
  return std::string(host);
}

}  // namespace halvenor::platform
