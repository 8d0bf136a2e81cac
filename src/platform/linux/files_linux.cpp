#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/files.h"

namespace halvenor::platform {
namespace {

std::string error_text(int error_number) {
  return std::generic_category().message(error_number);
}

Result<void> write_failure(const std::filesystem::path& path, int error_number) {
  return Result<void>::failure("cannot write " + path.string() + ": " + error_text(error_number));
}

// Writes all bytes, carrying on after short writes and signals. Returns 0 or an errno value.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// A fresh file next to the target. The pid and a process-wide counter make clashes unlikely;
// O_EXCL makes them harmless, since a clash just means trying the next name.
int create_temporary(const std::filesystem::path& target, std::filesystem::path& temporary) {
  static std::atomic<unsigned long> counter{0};
  const std::filesystem::path directory = target.parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "." + target.filename().string() + ".tmp-" + std::to_string(getpid()) + "-" +
                       std::to_string(counter.fetch_add(1));
    temporary = directory.empty() ? std::filesystem::path(name) : directory / name;
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::string_view line_end() {
  return "\n";
}

Result<void> replace_text_file(const std::filesystem::path& path, std::string_view text) {
  // The line end here is "\n" already, so the text goes out unchanged.
  struct stat existing {};
  const bool keep_mode = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  std::filesystem::path temporary;
  int fd = create_temporary(path, temporary);
  if (fd < 0) {
    return write_failure(path, errno);
  }
  auto fail = [&](int error_number) {
    if (fd >= 0) {
      ::close(fd);
    }
    ::unlink(temporary.c_str());
    return write_failure(path, error_number);
  };

  // A replaced file keeps who may read it; a new one gets 0666 less the umask, like any file.
  if (keep_mode && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    return fail(errno);
  }
  if (int error_number = write_all(fd, text); error_number != 0) {
    return fail(error_number);
  }
  if (::fsync(fd) != 0) {
    return fail(errno);
  }
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) {
    return fail(errno);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail(errno);
  }

  // Makes the rename itself durable. The new content is in place whatever happens here, and some
  // file systems refuse fsync on directories, so a failure is not reported.
  const std::filesystem::path directory =
      path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  int directory_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd >= 0) {
    ::fsync(directory_fd);
    ::close(directory_fd);
  }
  return Result<void>::success();
}

std::FILE* open_for_append(const std::filesystem::path& path) {
  return std::fopen(path.c_str(), "ab");
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  auto failure = [&](int error_number) {
    return Result<std::string>::failure("cannot read " + path.string() + ": " +
                                        error_text(error_number));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return failure(errno);
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      int error_number = errno;
      ::close(fd);
      return failure(error_number);
    }
    if (count == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return Result<std::string>::success(std::move(bytes));
}

}  // namespace halvenor::platform
