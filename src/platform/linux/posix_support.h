#pragma once

// What the Linux implementations share at the POSIX boundary: descriptors that close themselves,
// the texts of errno values, and the write loop that carries on after short writes and signals.
// The Windows side has its counterparts in windows/handle.h and windows/wide_text.h.

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

namespace halvenor::platform {

// The system's text for an errno value, for example "No such file or directory".
std::string errno_text(int error_number);

// Owns one open descriptor and closes it when it goes out of scope; -1 stands for none.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset(other.release());
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it from then on.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead. A failure to close is not
  // reported; where it matters (written data), use close().
  void reset(int fd = -1);
  // Closes now and returns 0, or the errno value of a failed close (data written may then be
  // lost). The descriptor is gone afterwards either way: close() is never tried twice.
  int close();

 private:
  int fd_ = -1;
};

// A descriptor that is not one of 0, 1 and 2, for a child that gets other standard streams (a
// process started with a standard stream closed hands out those numbers first); the one given is
// closed when it had to move, and the result is empty when moving failed (errno says why). The
// copy closes on exec.
FileDescriptor above_standard_streams(FileDescriptor fd);

// Writes all `size` bytes, carrying on after short writes and signals. Returns 0 or the errno
// value that stopped it.
int write_all(int fd, const void* data, std::size_t size);

// Makes a rename or link in the folder of `file` durable. The new entry is in place whatever
// happens here, and some file systems refuse fsync on folders, so nothing is reported.
void sync_folder_of(const std::filesystem::path& file);

}  // namespace halvenor::platform
