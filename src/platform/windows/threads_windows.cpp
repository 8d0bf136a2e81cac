#include <windows.h>

#include <mutex>

#include "platform/threads.h"
#include "platform/windows/wide_text.h"

namespace halvenor::platform {
namespace {

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription exists from Windows 10 1607 on; older systems simply get no names.
SetThreadDescriptionFunction set_thread_description() {
  static SetThreadDescriptionFunction function = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
      // Through void (*)() because GetProcAddress's type matches no real function.
      function = reinterpret_cast<SetThreadDescriptionFunction>(
          reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")));
    }
  });
  return function;
}

}  // namespace

void set_current_thread_name(const std::string& name) {
  // The name only helps debugging; a failure is not worth reporting.
  if (SetThreadDescriptionFunction function = set_thread_description()) {
    (void)function(GetCurrentThread(), to_wide(name).c_str());
  }
}

}  // namespace halvenor::platform
