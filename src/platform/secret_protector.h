#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace halvenor::platform {

// Protects bytes so that only the same user account on the same machine can read them back.
// Bytes travel in std::string.
class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  virtual Result<std::string> protect(std::string_view clear_bytes) = 0;
  virtual Result<std::string> unprotect(std::string_view blob) = 0;
};

}  // namespace halvenor::platform
