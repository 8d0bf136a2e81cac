#include <X11/Xlib.h>

#include <mutex>

#include "platform/linux/linux_platform.h"
#include "platform/platform.h"

namespace halvenor::platform {
namespace {

class LinuxNativePlatform final : public NativePlatform {
 public:
  LinuxNativePlatform()
      : workstation_(processes_),
        single_instance_(default_instance_directory()),
        secrets_(default_secret_key_path()),
        http_(make_http_client()),
        services_{clock_, processes_, workstation_, single_instance_, secrets_, hardware_id_,
                  *http_, notifier_,  *tray_,       shares_,          launcher_} {}
  // services_ refers to this object's own members, so a copy would point into the original.
  LinuxNativePlatform(const LinuxNativePlatform&) = delete;
  LinuxNativePlatform& operator=(const LinuxNativePlatform&) = delete;

  Platform& services() override { return services_; }

 private:
  // Declared before services_, which refers to them.
  SystemClock clock_;
  LinuxProcessRunner processes_;
  LinuxWorkstation workstation_;
  LinuxSingleInstance single_instance_;
  LinuxSecretProtector secrets_;
  LinuxHardwareIdSource hardware_id_;
  std::unique_ptr<HttpClient> http_;
  LinuxNotifier notifier_;
  std::unique_ptr<TrayFacility> tray_ = make_tray_facility(notifier_);
  LinuxNetworkShares shares_;
  LinuxLauncher launcher_;
  Platform services_;
};

}  // namespace

std::unique_ptr<NativePlatform> make_native_platform() {
  // Xlib must be told about threads before its first use; the agent's threads may all query
  // the workstation.
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
  return std::make_unique<LinuxNativePlatform>();
}

}  // namespace halvenor::platform
