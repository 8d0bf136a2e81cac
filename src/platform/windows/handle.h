#pragma once

// Win32 handles owned by the code that opened them, closed when they go out of scope. The
// counterpart of linux/posix_support.h's FileDescriptor.

#include <windows.h>

#include <utility>

namespace halvenor::platform {

// How the kernel's handles are closed: files, pipes, processes, threads, events, jobs, mutexes,
// snapshots.
struct CloseKernelHandle {
  bool operator()(HANDLE handle) const { return CloseHandle(handle) != 0; }
};

// Owns one handle. Win32 says "no handle" with null from most calls and with
// INVALID_HANDLE_VALUE from others (CreateFileW, CreateNamedPipeW, CreateToolhelp32Snapshot);
// both are held as null, so a holder is either empty or has a handle to close. That makes it
// unfit for GetCurrentProcess(), whose pseudo handle has the value of INVALID_HANDLE_VALUE, but
// such a handle needs no closing anyway. `Close` is how handles of the kind are closed (WinHTTP
// has a function of its own for its handles).
template <class Close = CloseKernelHandle>
class BasicHandle {
 public:
  BasicHandle() = default;
  explicit BasicHandle(HANDLE handle) : handle_(held(handle)) {}
  BasicHandle(BasicHandle&& other) noexcept : handle_(other.release()) {}
  BasicHandle& operator=(BasicHandle&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  BasicHandle(const BasicHandle&) = delete;
  BasicHandle& operator=(const BasicHandle&) = delete;
  ~BasicHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Hands the handle over to the caller, who closes it from then on.
  HANDLE release() { return std::exchange(handle_, nullptr); }
  // Closes the handle held, if any, and holds `handle` instead. A failure to close is not
  // reported; where it matters (a file's last data), use close().
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr) {
      Close{}(handle_);
    }
    handle_ = held(handle);
  }
  // Closes now; false when that failed, with GetLastError() saying why (for a file, the last
  // data written may not have reached it). Empty afterwards either way.
  bool close() {
    const bool closed = handle_ == nullptr || Close{}(handle_);
    handle_ = nullptr;
    return closed;
  }

 private:
  static HANDLE held(HANDLE handle) { return handle == INVALID_HANDLE_VALUE ? nullptr : handle; }

  HANDLE handle_ = nullptr;
};

using Handle = BasicHandle<>;

}  // namespace halvenor::platform
