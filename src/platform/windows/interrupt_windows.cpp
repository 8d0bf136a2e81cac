#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/interrupt.h"

namespace halvenor::platform {
namespace {

std::atomic<InterruptHandler> installed{nullptr};
static_assert(std::atomic<InterruptHandler>::is_always_lock_free);

// The console calls it on a thread of its own for each event. Not the C runtime's signal():
// that resets a SIGINT handler to the default before calling it, so the second Ctrl+C would end
// the process.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    // Closing the console, logging off, shutting down: the default action.
    return FALSE;
  }
  if (InterruptHandler handler = installed.load()) {
    handler();
  }
  return TRUE;
}

}  // namespace

bool install_interrupt_handler(InterruptHandler handler) {
  installed = handler;
  // Registered once: each registration would call the routine once more per event.
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] { registered = SetConsoleCtrlHandler(on_console_event, TRUE) != 0; });
  return registered;
}

}  // namespace halvenor::platform
