#pragma once

#include <mutex>
#include <utility>

namespace halvenor {

// A value that one thread replaces while others read it, guarded by its owner's lock. Reads
// return a copy, so no caller ever holds the lock beyond the copy.
template <class T>
class Guarded {
 public:
  Guarded(std::recursive_mutex& lock, T initial) : lock_(lock), value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    std::lock_guard guard(lock_);
    return value_;
  }
  void set(T value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
  }

 private:
  std::recursive_mutex& lock_;
  T value_;
};

}  // namespace halvenor
