// Desktop notifications through libnotify against real D-Bus plumbing: no bus at all (the usual
// state of a service session or a CI machine), and a private bus with a stand-in notification
// daemon when dbus-daemon and Python's GObject bindings are on the machine.

#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/linux/linux_platform.h"
#include "support/bounded_wait.h"
#include "support/env_override.h"
#include "support/private_session_bus.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::EnvOverride;
using halvenor::testing::NotificationDesktop;
using halvenor::testing::TempDir;
using namespace std::chrono_literals;

using halvenor::testing::kThreadSanitizer;

// Whether the shared library `soname` is in the process now (without loading it).
bool loaded(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return false;
  }
  ::dlclose(handle);
  return true;
}

// First in this file, so that no notification of another test has loaded the libraries yet
// when all the tests run in one process; CTest runs each test in a process of its own.
TEST(LinuxNotifierTest, LoadsLibnotifyAndGdkPixbufOnlyAtTheFirstNotification) {
  // GLib and GIO are linked for the tray icon, which every desktop session makes at start; what
  // only notifications need (libnotify and the image libraries it brings) still waits for one.
  const char* const libraries[] = {"libnotify.so.4", "libgdk_pixbuf-2.0.so.0", "libjpeg.so.62"};
  TempDir temp;
  EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp / "no-such-socket").string());
  LinuxNotifier notifier;
  for (const char* library : libraries) {
    EXPECT_FALSE(loaded(library)) << library << " is in the process before any notification";
  }

  EXPECT_FALSE(notifier.show("Time is almost up", "5 minutes left", 10).ok());
  for (const char* library : libraries) {
    EXPECT_TRUE(loaded(library)) << library << " is not in the process after a notification";
  }
}

TEST(LinuxNotifierTest, FailsNamingTheLibraryThatCannotBeUsed) {
  struct Case {
    std::string library;
    std::string reason;
  };
  const Case cases[] = {
      {"libhalvenor-no-such-notify.so.4", "cannot load libhalvenor-no-such-notify.so.4: "},
      // A library that loads but is not libnotify.
      {"libc.so.6", "libnotify lacks notify_init"},
  };
  for (const Case& c : cases) {
    LinuxNotifier notifier(c.library);
    // The second time the failure is remembered, with the same reason.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Result<void> shown = notifier.show("Time is almost up", "5 minutes left", 10);
      ASSERT_FALSE(shown.ok()) << c.library;
      EXPECT_NE(shown.error().find(c.reason), std::string::npos)
          << c.library << ", attempt " << attempt << ": " << shown.error();
    }
  }
}

TEST(LinuxNotifierTest, FailsWithAReasonWhenThereIsNoSessionBus) {
  TempDir temp;
  EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp / "no-such-socket").string());
  LinuxNotifier notifier;

  for (int attempt = 0; attempt < 2; ++attempt) {
    const Result<void> shown = notifier.show("Time is almost up", "5 minutes left", 10);
    EXPECT_FALSE(shown.ok()) << "attempt " << attempt;
    EXPECT_FALSE(shown.error().empty()) << "attempt " << attempt;
  }
}

TEST(LinuxNotifierTest, FailsCleanlyFromSeveralThreadsAtOnce) {
  TempDir temp;
  EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp / "no-such-socket").string());
  LinuxNotifier first;
  LinuxNotifier second;

  constexpr int kRounds = 5;
  std::vector<Result<void>> first_results;
  std::vector<Result<void>> second_results;
  auto run = [](LinuxNotifier& notifier, std::vector<Result<void>>& results) {
    for (int round = 0; round < kRounds; ++round) {
      results.push_back(notifier.show("Halvenor", "round " + std::to_string(round), 5));
    }
  };
  std::thread one(run, std::ref(first), std::ref(first_results));
  std::thread two(run, std::ref(second), std::ref(second_results));
  testing::join_within(one, "the first notifier's thread");
  testing::join_within(two, "the second notifier's thread");

  ASSERT_EQ(first_results.size(), static_cast<std::size_t>(kRounds));
  ASSERT_EQ(second_results.size(), static_cast<std::size_t>(kRounds));
  for (const auto* results : {&first_results, &second_results}) {
    for (const Result<void>& result : *results) {
      EXPECT_FALSE(result.ok());
      EXPECT_FALSE(result.error().empty());
    }
  }
}

// libnotify and GLib cache the session bus connection for the whole process, so everything
// that needs a working bus lives in this one test; CTest runs it in a process of its own.
TEST(LinuxNotifierTest, DeliversToTheDaemonAndSurvivesTheBusGoingAway) {
  if (kThreadSanitizer) {
    // GLib is not built with ThreadSanitizer and hands messages to its D-Bus worker thread
    // through futex-based locks the sanitizer cannot see, so every exchange reads as a race.
    GTEST_SKIP() << "GLib's D-Bus worker thread is opaque to ThreadSanitizer";
  }
  TempDir temp;
  std::unique_ptr<NotificationDesktop> desktop;
  ASSERT_NO_THROW(desktop = std::make_unique<NotificationDesktop>(temp.path()));
  EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", desktop->address());
  LinuxNotifier notifier;

  // Without its library a notifier delivers nothing, even with the daemon there.
  LinuxNotifier without_library("libhalvenor-no-such-notify.so.4");
  EXPECT_FALSE(without_library.show("Not delivered", "no library", 5).ok());

  const Result<void> shown = notifier.show("Time is almost up", "5 minutes left", 7);
  ASSERT_TRUE(shown.ok()) << shown.error();
  // Text that is not UTF-8 must not make GLib send a malformed call.
  const Result<void> cleaned = notifier.show("Bad \xff title", "caf\xc3\xa9", 0);
  ASSERT_TRUE(cleaned.ok()) << cleaned.error();

  const Result<void> refused = notifier.show("refuse me", "anything", 5);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("the daemon refuses this one"), std::string::npos)
      << refused.error();

  const auto calls = desktop->received();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["app"], "Halvenor");
  EXPECT_EQ(calls[0]["summary"], "Time is almost up");
  EXPECT_EQ(calls[0]["body"], "5 minutes left");
  EXPECT_EQ(calls[0]["timeout"], 7000);
  EXPECT_EQ(calls[1]["summary"], "Bad \xef\xbf\xbd title");  // U+FFFD in place of the bad byte
  EXPECT_EQ(calls[1]["body"], "caf\xc3\xa9");
  EXPECT_EQ(calls[1]["timeout"], -1) << "no display time given: the daemon's default";

  // GLib's default for a shared bus connection is to raise SIGTERM in the process once the bus
  // goes away; the agent must instead just see failed notifications. The closing is noticed
  // asynchronously, so show() is retried until it fails, then called once more so that the
  // notice of the closed connection is certainly handled.
  desktop->end_bus();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  Result<void> after = notifier.show("Halvenor", "after the bus", 5);
  while (after.ok() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    after = notifier.show("Halvenor", "after the bus", 5);
  }
  EXPECT_FALSE(after.ok());
  const Result<void> again = notifier.show("Halvenor", "still no bus", 5);
  EXPECT_FALSE(again.ok());
  EXPECT_FALSE(again.error().empty());
}

}  // namespace
}  // namespace halvenor::platform
