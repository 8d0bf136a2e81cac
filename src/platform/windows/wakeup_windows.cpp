/*
 * Counts wake-ups in a Win32 semaphore: a post adds one and a successful wait takes one, so a post
 * made before the wait is kept.
 */
#include <windows.h>

#include <climits>
#include <system_error>

#include "platform/wakeup.h"

namespace halvenor::platform {

namespace {

HANDLE semaphore_of(void* handle) {
  return static_cast<HANDLE>(handle);
}

// Call this straight after the failure, before another Win32 call can overwrite the thread's last
// error.
std::system_error last_error(const char* what) {
  return std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

Wakeup::Wakeup() {
  semaphore_ = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
  if (semaphore_ == nullptr) {
    throw last_error("CreateSemaphoreW");
  }
}

Wakeup::~Wakeup() {
  CloseHandle(semaphore_of(semaphore_));
}

void Wakeup::post() noexcept {
  // Fails only when the count is already at its maximum.
  (void)ReleaseSemaphore(semaphore_of(semaphore_), 1, nullptr);
}

void Wakeup::wait() {
  if (WaitForSingleObject(semaphore_of(semaphore_), INFINITE) != WAIT_OBJECT_0) {
    throw last_error("WaitForSingleObject");
  }
}

bool Wakeup::try_wait() {
  // A zero time-out never blocks, but success still takes a count: after two posts and no other
  // waiter, the third call returns false.
  const DWORD result = WaitForSingleObject(semaphore_of(semaphore_), 0);
  if (result == WAIT_OBJECT_0) {
    return true;
  }
  if (result == WAIT_TIMEOUT) {
    return false;
  }
  throw last_error("WaitForSingleObject");
}

}  // namespace halvenor::platform
