#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <poll.h>
#include <time.h>
// Xlibint.h (for the display's failure flag) defines these as macros.
#undef min
#undef max

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

// The connection a probe query on this thread is using at the moment. Xlib's I/O error handler
// is one for the whole process, and only the probe's connection may outlive its server: Tk's
// keeps the default treatment.
thread_local Display* probe_display_in_use = nullptr;
std::atomic<XIOErrorHandler> other_io_error_handler{nullptr};

// Called when a connection breaks (the server went away). Xlib's default prints a message and
// ends the process; for the probe's connection the display's exit handler below notes the break
// instead and the query fails.
int on_x_io_error(Display* display) {
  if (display != nullptr && display == probe_display_in_use) {
    return 0;
  }
  const XIOErrorHandler other = other_io_error_handler.load(std::memory_order_acquire);
  return other != nullptr ? other(display) : 0;
}

void install_x_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(ignore_x_error);
    other_io_error_handler.store(XSetIOErrorHandler(on_x_io_error), std::memory_order_release);
  });
}

// Whether the server has closed the connection (it ended), seen on the socket without sending a
// request: events that wait to be read are not a hang-up.
bool hung_up(Display* display) {
  pollfd watched{ConnectionNumber(display), POLLIN | POLLRDHUP, 0};
  return ::poll(&watched, 1, 0) > 0 &&
         (watched.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

// Marks the probe's query as running on `display` for the I/O error handler.
class ProbeCall {
 public:
  explicit ProbeCall(Display* display) { probe_display_in_use = display; }
  ~ProbeCall() { probe_display_in_use = nullptr; }
  ProbeCall(const ProbeCall&) = delete;
  ProbeCall& operator=(const ProbeCall&) = delete;
};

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

// The one connection to the X display that every query of a workstation goes through. The usage
// monitor asks several questions on every pass, and opening a connection for each would cost a
// socket, the authentication and a round trip per extension each time; so it is opened at the
// first query and kept. It is opened again when $DISPLAY names another display, and when its
// server has gone away (the session's X server restarting, say), which the socket shows before
// any request is sent. The lock guardian and the usage monitor ask from their own threads, so
// one query at a time holds the display.
class XConnection {
 public:
  XConnection() = default;
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ~XConnection() { close(); }

  // Runs `query` on the display and gives its answer; nothing when no display can be had or the
  // server went away during the query (the next query opens a new connection).
  template <typename Query>
  auto ask(Query query) -> std::optional<decltype(query(std::declval<Display*>()))> {
    std::lock_guard lock(mutex_);
    Display* display = connected();
    if (display == nullptr) {
      return std::nullopt;
    }
    ProbeCall call(display);
    auto answer = query(display);
    if (broken_) {
      close();
      return std::nullopt;
    }
    discard_events(display);
    return answer;
  }

 private:
  // The open connection to the display $DISPLAY names now, opened when there is none yet.
  Display* connected() {
    std::optional<std::string> name = get_env("DISPLAY");
    if (display_ != nullptr && (name != name_ || hung_up(display_))) {
      close();
    }
    if (display_ == nullptr) {
      install_x_error_handlers();
      // A server that goes away in the midst of XOpenDisplay() itself (it makes a round trip
      // before returning) still ends the process: the exit handler below can only be set on an
      // open connection.
      display_ = XOpenDisplay(name ? name->c_str() : nullptr);
      name_ = std::move(name);
      if (display_ != nullptr) {
        // A server that ends while a query waits for its answer is only seen by Xlib, which
        // then calls the I/O error handler and, once that has returned, this instead of exit();
        // the connection answers every call with a failure from then on. (Xlib releases the
        // display's lock in that path and the function that waited releases it once more;
        // only the thread holding mutex_ uses the display, so nothing else is let in.)
        XSetIOErrorExitHandler(display_, note_broken, this);
        // The extensions are looked up now, while the server is there: the first use of an
        // extension asks the server about it, and on a connection whose server has gone Xlib
        // takes the unfilled answer for the extension's codes. Looked up here, they are cached
        // and a dead connection only fails the query.
        ProbeCall call(display_);
        int event_base = 0;
        int error_base = 0;
        XScreenSaverQueryExtension(display_, &event_base, &error_base);
        XRRQueryExtension(display_, &event_base, &error_base);
      }
    }
    return display_;
  }

  static void note_broken(Display*, void* connection) {
    static_cast<XConnection*>(connection)->broken_ = true;
  }

  // The server sends some events to every client whether it asked for them or not (a changed
  // keyboard mapping, for one); the probe never reads events, so they are dropped here rather
  // than left to pile up in Xlib's queue for the life of the connection.
  static void discard_events(Display* display) {
    while (XEventsQueued(display, QueuedAlready) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
  }

  void close() {
    if (display_ != nullptr) {
      // A connection whose server has gone is marked as failed first: Xlib then sends nothing
      // on it, and closing it only frees it instead of failing once more.
      if (broken_ || hung_up(display_)) {
        display_->flags = display_->flags | XlibDisplayIOError;
      }
      ProbeCall call(display_);
      XCloseDisplay(display_);
    }
    display_ = nullptr;
    broken_ = false;
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
  std::optional<std::string> name_;  // $DISPLAY when display_ was opened
  bool broken_ = false;              // the server went away; set from inside Xlib
};

LinuxWorkstation::LinuxWorkstation(ProcessRunner& processes)
    : processes_(processes), x_(std::make_unique<XConnection>()) {}

LinuxWorkstation::~LinuxWorkstation() = default;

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
  return x_
      ->ask([](Display* display) -> std::string {
        const Window active = active_x_window(display);
        return active == None ? "" : x_window_class(display, active);
      })
      .value_or("");
}

std::optional<Workstation::ForegroundWindow> LinuxWorkstation::foreground_window() {
  // Class and rectangle of the same window id.
  auto front = x_->ask([](Display* display) -> std::optional<ForegroundWindow> {
    const Window active = active_x_window(display);
    if (active == None) {
      return std::nullopt;
    }
    return ForegroundWindow{x_window_class(display, active), x_window_rect(display, active)};
  });
  if (!front || !*front) {
    return std::nullopt;
  }
  // While logind says the session is locked, the lock screen is in front, whatever X names as
  // active: a video playing full screen behind it is not. The lock screen has no rectangle.
  // logind is asked only when X has a window to offer, to spare a child process per idle pass,
  // and after the display is free again: the lock guardian may be waiting for it.
  if (session_locked()) {
    return ForegroundWindow{"LockScreen", std::nullopt};
  }
  return std::move(**front);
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
  const auto idle = x_->ask([](Display* display) -> std::optional<unsigned long> {
    int event_base = 0;
    int error_base = 0;
    if (!XScreenSaverQueryExtension(display, &event_base, &error_base)) {
      return std::nullopt;
    }
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info == nullptr) {
      return std::nullopt;
    }
    std::optional<unsigned long> idle_milliseconds;
    if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) != 0) {
      idle_milliseconds = info->idle;
    }
    XFree(info);
    return idle_milliseconds;
  });
  if (!idle || !*idle) {
    return 0;
  }
  // X only knows how long ago the input was; turning that into a tick on the wrapping clock
  // wraps the same way (unsigned arithmetic is modulo 2^32).
  return tick_count() - static_cast<std::uint32_t>(**idle);
}

Workstation::Size LinuxWorkstation::primary_screen_size() {
  return x_
      ->ask([](Display* display) -> Size {
        // The X screen spans every monitor; a window filling one of two monitors is full
        // screen there, so the primary monitor is the measure.
        if (const auto monitor = randr_primary_monitor(display)) {
          return *monitor;
        }
        int screen = DefaultScreen(display);
        return {DisplayWidth(display, screen), DisplayHeight(display, screen)};
      })
      .value_or(Size{});
}

std::optional<std::string> LinuxWorkstation::session_client_name() {
  // The display is asked only to learn whether there is a session to ask about at all; without
  // one the answer is unknown rather than "local". The round trip finds out whether a connection
  // kept from an earlier query still has its server.
  if (!x_->ask([](Display* display) { return XSync(display, False) != 0; }).value_or(false)) {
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
