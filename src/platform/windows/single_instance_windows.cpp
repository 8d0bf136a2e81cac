#include <windows.h>

#include <utility>

#include "platform/windows/handle.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"

namespace halvenor::platform {
namespace {

// Holds the mutex handle; the mutex is never waited on or owned, its existence is the marker.
class MutexMarker final : public InstanceMarker {
 public:
  explicit MutexMarker(Handle handle) : handle_(std::move(handle)) {}

 private:
  Handle handle_;
};

}  // namespace

InstanceClaim WindowsSingleInstance::claim(const std::string& name) {
  // An empty name would create an unnamed mutex, which every caller gets afresh.
  if (name.empty() || name.find('\0') != std::string::npos) {
    return InstanceClaim::failure("invalid instance name '" + name + "'");
  }
  Handle handle(CreateMutexW(nullptr, FALSE, to_wide(name).c_str()));
  // Read before anything else can change it.
  const DWORD error = GetLastError();
  if (!handle) {
    // Also when another account's instance holds the name and its mutex does not let us in.
    return InstanceClaim::failure("cannot create the mutex '" + name +
                                  "': " + win32_error_text(error));
  }
  if (error == ERROR_ALREADY_EXISTS) {
    handle.reset();
    return InstanceClaim::taken();
  }
  return InstanceClaim::held(std::make_unique<MutexMarker>(std::move(handle)));
}

}  // namespace halvenor::platform
