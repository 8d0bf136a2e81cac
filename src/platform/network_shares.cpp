#include "platform/network_shares.h"

#include <algorithm>

namespace halvenor::platform {

std::optional<std::string> unc_share_of(std::string_view unc) {
  // A NUL would end the name early wherever the system reads it, connecting another share.
  if (unc.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string path(unc);
  std::replace(path.begin(), path.end(), '/', '\\');
  if (!path.starts_with("\\\\")) {
    return std::nullopt;
  }
  const std::size_t host_end = path.find('\\', 2);
  if (host_end == std::string::npos) {
    return std::nullopt;
  }
  const std::string_view host = std::string_view(path).substr(2, host_end - 2);
  // "\\?\" and "\\.\" open the rest of the path as a device or a local name, not as a share.
  if (host.empty() || host == "?" || host == ".") {
    return std::nullopt;
  }
  const std::size_t share_start = host_end + 1;
  const std::size_t share_end = std::min(path.find('\\', share_start), path.size());
  if (share_end == share_start) {
    return std::nullopt;
  }
  return path.substr(0, share_end);
}

}  // namespace halvenor::platform
