// The Linux workstation probes against the real system: the X display (or its absence) and the
// monotonic clock.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/linux_platform.h"
#include "support/env_override.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "support/virtual_display.h"

// Last: Xlib defines macros such as None, Bool and Status that clash with names in GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace halvenor::platform {
namespace {

using halvenor::testing::EnvOverride;

using namespace std::chrono_literals;
using halvenor::testing::FakeProcessRunner;
using halvenor::testing::read_file;
using halvenor::testing::TempDir;
using halvenor::testing::find_on_path;
using halvenor::testing::VirtualDisplay;

// CLOCK_MONOTONIC in milliseconds, cut to 32 bits the way the probe must do it.
std::uint32_t monotonic_milliseconds() {
  auto since_boot = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_boot).count());
}

struct DisplayCase {
  const char* display;
  const char* host;
};

TEST(RemoteDisplayHost, NamesTheHostOnlyForDisplaysOnOtherMachines) {
  const DisplayCase cases[] = {
      {":0", ""},
      {":1.0", ""},
      {"unix:0", ""},
      {"unix:0.1", ""},
      {"unix/:0", ""},
      {"/private/tmp/com.example.launchd.abc/org.xquartz:0", ""},
      {"", ""},
      {"no-colon-at-all", ""},
      {"10.0.0.5:10.0", "10.0.0.5"},
      {"otherhost:0", "otherhost"},
      {"otherhost.example.org:12.3", "otherhost.example.org"},
      // ssh -X puts a forwarded display on the loopback: the client is elsewhere.
      {"localhost:10.0", "localhost"},
      {"127.0.0.1:10", "127.0.0.1"},
      {"tcp/otherhost:0", "otherhost"},
      {"[::1]:0", "::1"},
      {"[fe80::1]:2.0", "fe80::1"},
  };
  for (const auto& [display, host] : cases) {
    EXPECT_EQ(remote_display_host(display), host) << "DISPLAY=" << display;
  }
}

TEST(LinuxWorkstationProbes, AnswerTheFailureValuesWithoutADisplay) {
  EnvOverride no_display("DISPLAY", std::nullopt);
  FakeProcessRunner processes;
  LinuxWorkstation workstation(processes);

  EXPECT_EQ(workstation.last_input_tick(), 0u);
  EXPECT_FALSE(workstation.foreground_window().has_value());
  Workstation::Size size = workstation.primary_screen_size();
  EXPECT_EQ(size.width, 0);
  EXPECT_EQ(size.height, 0);
  // Unknown, which is not the same as a local session ("").
  EXPECT_EQ(workstation.session_client_name(), std::nullopt);
}

TEST(LinuxWorkstationProbes, AnswerTheFailureValuesWhenTheDisplayRefusesTheConnection) {
  // A display number nobody serves: opening it fails just like having none.
  EnvOverride unreachable("DISPLAY", ":4093");
  FakeProcessRunner processes;
  LinuxWorkstation workstation(processes);

  EXPECT_EQ(workstation.last_input_tick(), 0u);
  EXPECT_FALSE(workstation.foreground_window().has_value());
  EXPECT_EQ(workstation.primary_screen_size().width, 0);
  EXPECT_EQ(workstation.session_client_name(), std::nullopt);
}

TEST(LinuxWorkstationProbes, TickCountIsTheMonotonicClockInMillisecondsCutTo32Bits) {
  FakeProcessRunner processes;
  LinuxWorkstation workstation(processes);

  std::uint32_t before = monotonic_milliseconds();
  std::uint32_t first = workstation.tick_count();
  std::uint32_t after = monotonic_milliseconds();
  // Unsigned differences stay right across a wrap of the 32-bit counter.
  EXPECT_LE(static_cast<std::uint32_t>(first - before), static_cast<std::uint32_t>(after - before));

  std::this_thread::sleep_for(50ms);
  std::uint32_t second = workstation.tick_count();
  std::uint32_t end = monotonic_milliseconds();
  std::uint32_t elapsed = second - first;
  EXPECT_GE(elapsed, 40u);
  // Never more than the reference clock saw around it, which rules out a coarser or finer unit.
  EXPECT_LE(elapsed, static_cast<std::uint32_t>(end - before));
}

TEST(LinuxWorkstationProbes, ReadTheScreenAndTheActiveWindowOfARealDisplay) {
  std::optional<std::filesystem::path> xvfb = find_on_path("Xvfb");
  if (!xvfb) {
    GTEST_SKIP() << "Xvfb is not installed";
  }
  TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  VirtualDisplay server(*xvfb, dir / "xvfb");
  ASSERT_FALSE(server.name().empty()) << read_file(dir / "xvfb" / "stderr.txt");
  EnvOverride display("DISPLAY", server.name());
  FakeProcessRunner processes;
  LinuxWorkstation workstation(processes);

  Workstation::Size size = workstation.primary_screen_size();
  EXPECT_EQ(size.width, 1024);
  EXPECT_EQ(size.height, 768);
  EXPECT_EQ(workstation.session_client_name(), std::optional<std::string>(""));
  // Nobody has typed since the server started, so the last input lies between its start and
  // now. The last-input tick is read first: it is derived from a tick taken inside the probe.
  const std::uint32_t last_input = workstation.last_input_tick();
  const std::uint32_t now = workstation.tick_count();
  const auto alive = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  EXPECT_NE(last_input, 0u);
  EXPECT_LE(now - last_input, static_cast<std::uint32_t>(alive.count()) + 1000u);
  // No window manager runs, so nothing names an active window yet.
  EXPECT_FALSE(workstation.foreground_window().has_value());

  // Play the window manager: make a window and announce it as the active one.
  Display* client = XOpenDisplay(server.name().c_str());
  ASSERT_NE(client, nullptr);
  Window root = DefaultRootWindow(client);
  Window window = XCreateSimpleWindow(client, root, 30, 40, 200, 100, 0, 0, 0);
  char res_name[] = "player";
  char res_class[] = "VideoPlayer";
  XClassHint hint{res_name, res_class};
  XSetClassHint(client, window, &hint);
  XMapWindow(client, window);
  Atom active = XInternAtom(client, "_NET_ACTIVE_WINDOW", False);
  unsigned long id = window;
  XChangeProperty(client, root, active, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&id), 1);
  XSync(client, False);

  std::optional<Workstation::ForegroundWindow> front = workstation.foreground_window();
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->class_name, "VideoPlayer");
  EXPECT_EQ(workstation.foreground_window_class(), "VideoPlayer");
  ASSERT_TRUE(front->rect.has_value());
  EXPECT_EQ(front->rect->left, 30);
  EXPECT_EQ(front->rect->top, 40);
  EXPECT_EQ(front->rect->right, 230);
  EXPECT_EQ(front->rect->bottom, 140);

  // While logind says the session is locked, the lock screen is in front, whatever X names as
  // active: a full-screen video behind it is not the window in front.
  processes.answer("loginctl", "yes\n");
  front = workstation.foreground_window();
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->class_name, "LockScreen");
  EXPECT_FALSE(front->rect.has_value());
  processes.answer("loginctl", "no\n");

  // A window that is gone by the time it is asked about gives neither class nor rectangle, and
  // no crash.
  XDestroyWindow(client, window);
  XSync(client, False);
  front = workstation.foreground_window();
  EXPECT_TRUE(!front || (front->class_name.empty() && !front->rect));
  XCloseDisplay(client);
}

// Declares a RandR monitor on the display, as a desktop with two monitors has them.
void add_monitor(Display* client, const char* name, bool primary, int x, int width, int height) {
  XRRMonitorInfo* monitor = XRRAllocateMonitor(client, 0);
  monitor->name = XInternAtom(client, name, False);
  monitor->primary = primary ? True : False;
  monitor->x = x;
  monitor->y = 0;
  monitor->width = width;
  monitor->height = height;
  monitor->mwidth = width / 4;
  monitor->mheight = height / 4;
  XRRSetMonitor(client, DefaultRootWindow(client), monitor);
  XFree(monitor);
  XSync(client, False);
}

TEST(LinuxWorkstationProbes, ThePrimaryScreenIsThePrimaryMonitorNotTheWholeXScreen) {
  std::optional<std::filesystem::path> xvfb = find_on_path("Xvfb");
  if (!xvfb) {
    GTEST_SKIP() << "Xvfb is not installed";
  }
  TempDir dir;
  // One X screen as wide as two monitors side by side.
  VirtualDisplay server(*xvfb, dir / "xvfb", "3200x1080x24");
  ASSERT_FALSE(server.name().empty()) << read_file(dir / "xvfb" / "stderr.txt");
  EnvOverride display("DISPLAY", server.name());
  FakeProcessRunner processes;
  LinuxWorkstation workstation(processes);
  Display* client = XOpenDisplay(server.name().c_str());
  ASSERT_NE(client, nullptr);

  // Xvfb's own output covers the whole screen and is not marked primary: the first monitor.
  Workstation::Size size = workstation.primary_screen_size();
  EXPECT_EQ(size.width, 3200);
  EXPECT_EQ(size.height, 1080);

  // Two monitors, the right-hand one primary: only that one counts.
  add_monitor(client, "LEFT", false, 0, 1920, 1080);
  add_monitor(client, "RIGHT", true, 1920, 1280, 1024);
  size = workstation.primary_screen_size();
  EXPECT_EQ(size.width, 1280);
  EXPECT_EQ(size.height, 1024);
  XCloseDisplay(client);
}

}  // namespace
}  // namespace halvenor::platform
