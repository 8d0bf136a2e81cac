#pragma once

#include <string>

namespace halvenor::platform {

// Names the calling thread for debuggers and process listings (cut to what the OS allows).
void set_current_thread_name(const std::string& name);

}  // namespace halvenor::platform
