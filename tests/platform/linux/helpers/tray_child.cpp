// A tray icon in a process of its own, for what can only be seen from outside the process: GLib
// keeps one session connection per process (so "no bus" and "the bus goes away" each need a fresh
// one), and a SIGTERM raised by GLib would end the whole process.
//   tray_child no-bus     create() in an environment where the test left no session bus:
//                         prints "create failed: {reason}" and exits 0, or "created" and exits 1.
//   tray_child bus-loss   runs an icon on that bus until the bus goes away (the test kills it),
//                         then sets a tooltip, tries a notification and stops the icon: exits 42
//                         when all of that came back, 3 when the loss was never reported.
// Every log record goes to standard output.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/logging.h"
#include "platform/linux/linux_platform.h"
#include "platform/tray.h"

namespace {

using namespace halvenor;

constexpr int kBusLostCode = 42;

void say(const std::string& line) {
  logging::write_flushed(stdout, line + "\n");
}

// Prints every record and lets the icon's watcher wait for the one about the lost bus.
class WatchingSink final : public logging::Sink {
 public:
  void write(const logging::Record& record) override {
    logging::write_flushed(stdout, logging::format_record(record));
    if (record.level == logging::Level::warning &&
        record.message.find("session bus went away") != std::string::npos) {
      std::lock_guard guard(mutex_);
      bus_lost_ = true;
      changed_.notify_all();
    }
  }

  bool wait_for_bus_loss(std::chrono::seconds limit) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, limit, [&] { return bus_lost_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool bus_lost_ = false;
};

platform::TrayIconSetup child_setup() {
  platform::TrayIconSetup setup;
  setup.name = "halvenor-tray-child";
  setup.image = {1, 1, {10, 20, 30, 255}};
  setup.tooltip = "before the bus goes";
  setup.menu = {{"Exit", [] {}}};
  return setup;
}

int run_until_the_bus_goes(platform::TrayFacility& facility, WatchingSink& sink) {
  auto made = facility.create(child_setup());
  if (!made.ok()) {
    say("create failed: " + made.error());
    return 2;
  }
  std::unique_ptr<platform::TrayIcon> icon = std::move(made).value();
  bool lost = false;
  std::thread watcher([&] {
    // The test kills the bus once the icon has registered; far longer than that takes.
    lost = sink.wait_for_bus_loss(std::chrono::seconds(30));
    if (lost) {
      icon->set_tooltip("after the bus went");
      const Result<void> shown = icon->notify("Halvenor", "after the bus went");
      say(shown.ok() ? "notify delivered" : "notify failed: " + shown.error());
    }
    icon->stop();
  });
  say("running");
  icon->run();
  watcher.join();
  say("run returned");
  icon.reset();
  return lost ? kBusLostCode : 3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  auto sink = std::make_shared<WatchingSink>();
  logging::configure(logging::Level::info, {sink});
  platform::LinuxNotifier notifier;
  auto facility = platform::make_tray_facility(notifier);
  if (mode == "no-bus") {
    auto made = facility->create(child_setup());
    say(made.ok() ? "created" : "create failed: " + made.error());
    return made.ok() ? 1 : 0;
  }
  if (mode == "bus-loss") {
    return run_until_the_bus_goes(*facility, *sink);
  }
  say("usage: tray_child no-bus|bus-loss");
  return 64;
}
