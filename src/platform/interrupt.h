#pragma once

namespace halvenor::platform {

// What runs on each Ctrl+C. On Linux it runs inside a signal handler, on Windows on a thread
// that the console starts for the event: either way it may only touch lock-free atomics and
// Wakeup::post().
using InterruptHandler = void (*)() noexcept;

// Takes Ctrl+C over for the rest of the process: from now on each Ctrl+C (SIGINT on Linux;
// Ctrl+C and Ctrl+Break in a Windows console) calls `handler` instead of ending the process. The
// handler stays in place after each call, so a second Ctrl+C reaches it as the first did. A
// later call replaces the handler. False when the system refused; Ctrl+C then keeps its default
// action, ending the process.
bool install_interrupt_handler(InterruptHandler handler);

}  // namespace halvenor::platform
