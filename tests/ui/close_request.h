// Asks a Tk main window to close the way the window system does when the user closes it (a window
// manager's close button, Alt+F4): WM_DELETE_WINDOW on X11, WM_CLOSE on Windows. The request
// arrives as an event; the window's event loop must run for it to be seen.
#pragma once

#include "ui/tk/tk_interpreter.h"

namespace halvenor::testing {

void send_close_request(tk::Interpreter& tk);

}  // namespace halvenor::testing
