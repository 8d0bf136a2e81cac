#include "platform/dialogs.h"

namespace halvenor::platform {

bool answer_message_box_no() {
  // X11 has no message box of its own: Tk's dialogs here are Tk windows.
  return false;
}

}  // namespace halvenor::platform
