#include "platform/version_resource.h"

namespace halvenor::platform {

// Linux executables carry no version resource; the build passes the same text in.
std::string own_file_version() {
  return HALVENOR_VERSION;
}

}  // namespace halvenor::platform
