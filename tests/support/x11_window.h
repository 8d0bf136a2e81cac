#pragma once

#include <chrono>
#include <string>

namespace halvenor::testing {

// Asks the top-level window titled `title` on the X display `display` to close, as a window
// manager's close button does (WM_DELETE_WINDOW). Waits within `limit` for such a window to
// appear; false when none did.
bool close_window_titled(const std::string& display, const std::string& title,
                         std::chrono::milliseconds limit);

}  // namespace halvenor::testing
