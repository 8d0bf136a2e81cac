#include <signal.h>

#include <atomic>

#include "platform/interrupt.h"

namespace halvenor::platform {
namespace {

std::atomic<InterruptHandler> installed{nullptr};
static_assert(std::atomic<InterruptHandler>::is_always_lock_free);

extern "C" void on_sigint(int) {
  if (InterruptHandler handler = installed.load()) {
    handler();
  }
}

}  // namespace

bool install_interrupt_handler(InterruptHandler handler) {
  installed = handler;
  struct sigaction action = {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  // No SA_RESETHAND: the handler stays for every later SIGINT. SA_RESTART: a system call that the
  // signal interrupts goes on rather than failing with EINTR in code that never expects it.
  action.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace halvenor::platform
