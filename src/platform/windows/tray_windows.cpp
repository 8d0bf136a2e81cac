#include "platform/tray.h"

namespace halvenor::platform {
namespace {

// Placeholder until the notification area of this system is served.
class UnavailableTray final : public TrayFacility {
 public:
  Result<std::unique_ptr<TrayIcon>> create(TrayIconSetup) override {
    return Result<std::unique_ptr<TrayIcon>>::failure("no notification area");
  }
};

}  // namespace

std::unique_ptr<TrayFacility> make_tray_facility(Notifier&) {
  return std::make_unique<UnavailableTray>();
}

}  // namespace halvenor::platform
