// The close request as Windows sends it on Alt+F4 or a close button: WM_CLOSE to the window's
// frame, posted like any input.

#include <windows.h>

#include <stdexcept>
#include <string>

#include "ui/close_request.h"

namespace halvenor::testing {

void send_close_request(tk::Interpreter& tk) {
  const auto frame = reinterpret_cast<HWND>(
      static_cast<UINT_PTR>(std::stoull(tk.call({"wm", "frame", "."}), nullptr, 16)));
  if (!PostMessageW(frame, WM_CLOSE, 0, 0)) {
    throw std::runtime_error("WM_CLOSE could not be posted to the overlay's frame");
  }
}

}  // namespace halvenor::testing
