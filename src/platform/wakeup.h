#pragma once

namespace halvenor::platform {

// A counting wake-up: one thread sleeps in wait() until another, or a signal handler, calls
// post(). Every post() lets exactly one wait() or try_wait() through, so a post() that comes
// before the wait is kept, never lost. On Linux post() is async-signal-safe (a POSIX semaphore),
// so a SIGINT handler may call it; on Windows the console's Ctrl+C handler runs on a thread of
// its own, where a semaphore object serves.
class Wakeup {
 public:
  // Throws std::system_error when the system has no semaphore to give.
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Lets one wait through. Never fails in a way the caller could act on: a count already at the
  // system's maximum stays there, and the waiter has plenty to wake for anyway.
  void post() noexcept;
  // Blocks until a post() that no earlier wait took, and takes it. A signal that arrives
  // meanwhile does not end the wait by itself (its handler may post).
  void wait();
  // Takes a pending post() if there is one; never blocks.
  bool try_wait();

 private:
  void* semaphore_;
};

}  // namespace halvenor::platform
