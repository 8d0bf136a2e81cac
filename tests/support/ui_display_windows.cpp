#include "support/ui_display.h"

namespace halvenor::testing {

// The Windows desktop (under Wine, the session's Xvfb) is always there.
void ensure_ui_display() {}

}  // namespace halvenor::testing
