#include "platform/linux/linux_platform.h"

namespace halvenor::platform {

// Drive letters and the registry that records their mappings are Windows' own; on Linux the
// desktop mounts shares, and the agent only reads folders that are already there.

Result<std::string> LinuxNetworkShares::mapped_drive_remote_path(char) {
  return Result<std::string>::failure("no mapped network drives on this system");
}

Result<void> LinuxNetworkShares::connect(const std::string&, const std::optional<ShareLogin>&) {
  return Result<void>::failure("network shares are not connected by the agent on this system");
}

}  // namespace halvenor::platform
