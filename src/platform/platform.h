#pragma once

#include <memory>

#include "platform/clock.h"
#include "platform/hardware_id_source.h"
#include "platform/http.h"
#include "platform/launcher.h"
#include "platform/network_shares.h"
#include "platform/notifier.h"
#include "platform/process.h"
#include "platform/secret_protector.h"
#include "platform/single_instance.h"
#include "platform/tray.h"
#include "platform/workstation.h"

namespace halvenor::platform {

// The operating-system services the agent uses, handed to the components that need them.
// Tests build one from fakes.
struct Platform {
  Clock& clock;
  ProcessRunner& processes;
  Workstation& workstation;
  SingleInstance& single_instance;
  SecretProtector& secrets;
  HardwareIdSource& hardware_id;
  HttpClient& http;
  Notifier& notifier;
  TrayFacility& tray;
  NetworkShares& shares;
  Launcher& launcher;
};

// Owns the real implementations for the OS this build targets.
class NativePlatform {
 public:
  virtual ~NativePlatform() = default;
  virtual Platform& services() = 0;
};

std::unique_ptr<NativePlatform> make_native_platform();

}  // namespace halvenor::platform
