// The close request as a window manager sends it: a WM_PROTOCOLS client message naming
// WM_DELETE_WINDOW, to the window's frame, from a connection of its own.

#include <memory>
#include <stdexcept>
#include <string>

#include "ui/close_request.h"

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace halvenor::testing {

void send_close_request(tk::Interpreter& tk) {
  const Window frame = std::stoul(tk.call({"wm", "frame", "."}), nullptr, 16);
  const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) {
    throw std::runtime_error("cannot open the X display to send a close request");
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = frame;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] =
      static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  if (XSendEvent(display.get(), frame, False, NoEventMask, &event) == 0) {
    throw std::runtime_error("the X server refused the close request");
  }
  XSync(display.get(), False);
}

}  // namespace halvenor::testing
