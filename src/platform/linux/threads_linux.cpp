#include <pthread.h>

#include <string>

#include "platform/threads.h"

namespace halvenor::platform {

void set_current_thread_name(const std::string& name) {
  // The kernel keeps 16 bytes including the terminating zero and rejects longer names (ERANGE)
  // instead of shortening them, so the cut happens here. The name only helps debugging; a
  // failure is not worth reporting.
  constexpr std::size_t kLongest = 15;
  const std::string cut = name.substr(0, kLongest);
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace halvenor::platform
