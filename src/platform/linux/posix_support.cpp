#include "platform/linux/posix_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace halvenor::platform {

std::string errno_text(int error_number) {
  return std::generic_category().message(error_number);
}

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

int FileDescriptor::close() {
  if (fd_ < 0) {
    return 0;
  }
  // Linux frees the descriptor even when close() fails (EINTR included), so it is not retried:
  // by then the number may belong to a descriptor another thread has opened.
  const int closed = ::close(std::exchange(fd_, -1));
  return closed == 0 ? 0 : errno;
}

FileDescriptor above_standard_streams(FileDescriptor fd) {
  if (!fd.valid() || fd.get() > STDERR_FILENO) {
    return fd;
  }
  return FileDescriptor(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

int write_all(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = ::write(fd, next, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

void sync_folder_of(const std::filesystem::path& file) {
  const std::filesystem::path folder =
      file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) {
    ::fsync(fd.get());
  }
}

}  // namespace halvenor::platform
