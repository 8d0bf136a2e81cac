#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace halvenor::testing {

// A notification area in memory. It keeps the icon that was made, every tooltip and notification
// given to it, and lets a test choose a menu item: the handler then runs on the icon's callback
// thread, as on a real tray. run() blocks until stop().
class FakeTray final : public platform::TrayFacility {
 public:
  struct Notification {
    std::string title;
    std::string text;
    std::chrono::steady_clock::time_point at;
  };

  FakeTray();
  ~FakeTray() override;
  Result<std::unique_ptr<platform::TrayIcon>> create(platform::TrayIconSetup setup) override;

  // Makes create() fail with this reason.
  void fail_with(std::string error);
  // Makes notify() fail with this reason.
  void fail_notifications_with(std::string error);

  // What the icon was made with; nothing before create().
  std::optional<platform::TrayIconSetup> setup() const;
  // The tooltip as it stands.
  std::string tooltip() const;
  std::vector<Notification> notifications() const;
  bool running() const;
  // Chooses the item labelled `label` and waits until its handler has returned. False when there
  // is no icon or no such item.
  bool choose(const std::string& label);
  // Ends the icon's loop.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halvenor::testing
