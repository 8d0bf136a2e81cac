#include "platform/process_end.h"

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define HALVENOR_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVENOR_LEAK_CHECK 1
#endif
#endif

#if defined(HALVENOR_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

namespace halvenor {

void end_process(int exit_code) {
  std::fflush(nullptr);
#if defined(HALVENOR_LEAK_CHECK)
  // _Exit skips the sanitizer's own check at exit. This one reports every block that nothing
  // points to any more (the workers' stacks count as roots) and ends the process with the
  // sanitizer's exit code when it finds one; with detect_leaks=0 it does nothing.
  __lsan_do_leak_check();
#endif
  std::_Exit(exit_code);
}

}  // namespace halvenor
