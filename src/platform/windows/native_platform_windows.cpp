/*
 * Puts the Windows services into one object and hands them out together through a single Platform,
 * which the caller reaches by way of the factory at the end.
 */
#include "platform/platform.h"
#include "platform/windows/windows_platform.h"

namespace halvenor::platform {
namespace {

class WindowsNativePlatform final : public NativePlatform {
 public:
  // tray_ is missing from this list because its default initialiser makes it, still ahead of
  // services_, which dereferences it here.
  WindowsNativePlatform()
      : http_(make_http_client()), services_{clock_,   processes_,   workstation_, single_instance_,
                                             secrets_, hardware_id_, *http_,       notifier_,
                                             *tray_,   shares_,      launcher_} {}
  // services_ refers to this object's own members, so a copy would point into the original.
  WindowsNativePlatform(const WindowsNativePlatform&) = delete;
  WindowsNativePlatform& operator=(const WindowsNativePlatform&) = delete;

  // The reference is good only while this object lives.
  Platform& services() override { return services_; }

 private:
  // Declared before services_, which refers to them.
  SystemClock clock_;
  WindowsProcessRunner processes_;
  WindowsWorkstation workstation_;
  WindowsSingleInstance single_instance_;
  WindowsSecretProtector secrets_;
  WindowsHardwareIdSource hardware_id_;
  std::unique_ptr<HttpClient> http_;
  WindowsNotifier notifier_;
  // Must stay below notifier_: members are built in declaration order and destroyed in reverse, so
  // the tray goes before the notifier it was given.
  std::unique_ptr<TrayFacility> tray_ = make_tray_facility(notifier_);
  WindowsNetworkShares shares_;
  WindowsLauncher launcher_;
  Platform services_;
};

}  // namespace

std::unique_ptr<NativePlatform> make_native_platform() {
  return std::make_unique<WindowsNativePlatform>();
}

}  // namespace halvenor::platform
