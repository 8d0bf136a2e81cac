#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace halvenor::platform {

// A login for a network share.
struct ShareLogin {
  std::string username;
  std::string password;
};

// The network shares of this logon session: what a mapped drive letter stands for, and a
// connection to a share, made without the password ever reaching a command line (where every
// process on the machine could read it).
class NetworkShares {
 public:
  virtual ~NetworkShares() = default;
  // The value "RemotePath" of HKEY_CURRENT_USER\Network\{letter}: the share that the persistent
  // mapping of drive `letter` (A–Z, either case) names, as it stands. A failure with the
  // system's reason when the key or the value cannot be read or the letter is not A–Z; always a
  // failure on a system without that registry.
  virtual Result<std::string> mapped_drive_remote_path(char letter) = 0;
  // Connects the share that the folder `unc` (\\host\share, perhaps with folders after it) lies
  // on, for this logon session: with the session's own credentials when `login` is empty, else
  // with the login given, remembered for later logons. A failure with the system's reason.
  virtual Result<void> connect(const std::string& unc, const std::optional<ShareLogin>& login) = 0;
};

// The share that the UNC folder path `unc` lies on: "\\host\share" of
// "\\host\share\folder\…", a forward slash read as a backslash. Nothing for a path that names
// no share: a drive path, a device path (\\?\…, \\.\…), a host or share name that is missing
// or empty, a NUL character.
std::optional<std::string> unc_share_of(std::string_view unc);

}  // namespace halvenor::platform
