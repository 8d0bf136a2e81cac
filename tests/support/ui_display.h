#pragma once

namespace halvenor::testing {

// Makes sure the windows of a UI test have somewhere to appear. On Linux, when DISPLAY is not
// set, a private Xvfb is started for the rest of the test program and DISPLAY names it; under
// Windows (and Wine) the desktop is always there. Fails the calling test when no display can be
// had, rather than letting every window test fail on its own.
void ensure_ui_display();

}  // namespace halvenor::testing
