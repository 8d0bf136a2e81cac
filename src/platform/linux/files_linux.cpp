#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "base/text.h"
#include "platform/files.h"
#include "platform/linux/posix_support.h"
#include "platform/temporary_files.h"

namespace halvenor::platform {
namespace {

Result<void> write_failure(const std::filesystem::path& path, int error_number) {
  return Result<void>::failure("cannot write " + path.string() + ": " + errno_text(error_number));
}

// A fresh file next to the target. The pid and a process-wide counter make clashes unlikely;
// O_EXCL makes them harmless, since a clash just means trying the next name.
bool same_file(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

FileDescriptor create_temporary(const std::filesystem::path& target,
                                std::filesystem::path& temporary) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = reserve_temporary(target);
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    const int open_error = errno;
    if (fd.valid()) {
      return fd;
    }
    finish_temporary(temporary);
    if (open_error != EEXIST) {
      errno = open_error;
      return fd;
    }
  }
  errno = EEXIST;
  return FileDescriptor();
}

}  // namespace

std::uint64_t this_process_id() {
  return static_cast<std::uint64_t>(::getpid());
}

bool process_has_ended(std::uint64_t id) {
  // kill() takes ids that do not fit a pid_t as groups or as "every process": never ask it those.
  if (id == 0 || id > static_cast<std::uint64_t>(INT_MAX)) {
    return false;
  }
  return ::kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
}

std::string_view line_end() {
  return "\n";
}

Result<void> replace_text_file(const std::filesystem::path& path, std::string_view text) {
  // The line end here is "\n" already, so the text goes out unchanged.
  struct stat existing {};
  const bool keep_mode = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);

  remove_stale_temporaries(path);
  std::filesystem::path temporary;
  FileDescriptor fd = create_temporary(path, temporary);
  if (!fd.valid()) {
    return write_failure(path, errno);
  }
  auto fail = [&](int error_number) {
    fd.reset();
    ::unlink(temporary.c_str());
    finish_temporary(temporary);
    return write_failure(path, error_number);
  };

  // A replaced file keeps who may read it; a new one gets 0666 less the umask, like any file.
  if (keep_mode && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) {
    return fail(errno);
  }
  if (int error_number = write_all(fd.get(), text.data(), text.size()); error_number != 0) {
    return fail(error_number);
  }
  if (::fsync(fd.get()) != 0) {
    return fail(errno);
  }
  if (int error_number = fd.close(); error_number != 0) {
    return fail(error_number);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail(errno);
  }
  finish_temporary(temporary);

  sync_folder_of(path);  // the rename itself
  return Result<void>::success();
}

std::FILE* open_for_append(const std::filesystem::path& path) {
  return std::fopen(path.c_str(), "ab");
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  auto failure = [&](int error_number) {
    return Result<std::string>::failure("cannot read " + path.string() + ": " +
                                        errno_text(error_number));
  };
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return failure(errno);
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failure(errno);
    }
    if (count == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  return Result<std::string>::success(std::move(bytes));
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto failure = [&](const std::string& reason) {
    return Result<std::string>::failure("cannot read " + path.string() + ": " + reason);
  };
  const auto not_regular = [&] { return failure("not a regular file"); };
  const auto too_large = [&] { return failure("larger than " + byte_bound_text(max_bytes)); };
  const auto over_bound = [&](const struct stat& status) {
    return status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > max_bytes;
  };

  // Looked at before it is opened, so that a device is never opened at all (the open of some has
  // effects of its own: a tape rewinds, a serial line waits for its carrier).
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return failure(errno_text(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    return not_regular();
  }
  // The path may have been replaced since. O_NONBLOCK: the open of a FIFO with no writer returns
  // at once instead of waiting for one; O_NOCTTY: a terminal does not become ours. What was
  // opened is looked at again through the descriptor, which no later replacement changes.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    return failure(errno_text(errno));
  }
  if (::fstat(fd.get(), &status) != 0) {
    return failure(errno_text(errno));
  }
  if (!S_ISREG(status.st_mode)) {
    return not_regular();
  }
  if (over_bound(status)) {
    return too_large();
  }
  // The file may grow while it is read, and some regular files (those of /proc) say they are
  // empty whatever they hold: the read itself stops one byte past the bound.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  for (;;) {
    const std::size_t left = max_bytes - bytes.size();
    const std::size_t wanted = left < sizeof buffer ? left + 1 : sizeof buffer;
    const ssize_t count = ::read(fd.get(), buffer, wanted);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return failure(errno_text(errno));
    }
    if (count == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(count));
    if (bytes.size() > max_bytes) {
      return too_large();
    }
  }
  return Result<std::string>::success(std::move(bytes));
}

Result<void> copy_file_with_times(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  const auto failure = [&](const std::string& reason) {
    return Result<void>::failure("cannot copy " + from.string() + " to " + to.string() + ": " +
                                 reason);
  };
  // O_NONBLOCK, here and for the copy: a FIFO opens at once (and is refused below) instead of
  // waiting for a writer or a reader.
  FileDescriptor source(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!source.valid()) {
    return failure(errno_text(errno));
  }
  // The times as they were before this copy read the file, which may touch its access time.
  struct stat source_status {};
  if (::fstat(source.get(), &source_status) != 0) {
    return failure(errno_text(errno));
  }
  if (!S_ISREG(source_status.st_mode)) {
    return failure(from.string() + " is not a regular file");
  }
  // Before anything opens the target for writing: opening a file onto itself would keep its
  // content, but the emptying that comes next would lose it.
  const auto same = [&] { return failure("they are the same file"); };
  struct stat target_status {};
  if (::stat(to.c_str(), &target_status) == 0 && same_file(source_status, target_status)) {
    return same();
  }
  // A new file gets the source's permissions (less the umask), as cp gives them; a replaced one
  // keeps its own.
  FileDescriptor target(::open(to.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                               source_status.st_mode & 0777));
  if (!target.valid()) {
    return failure(errno_text(errno));
  }
  // Again on what was opened, which no later change of the name can affect.
  if (::fstat(target.get(), &target_status) != 0) {
    return failure(errno_text(errno));
  }
  if (same_file(source_status, target_status)) {
    return same();
  }
  if (!S_ISREG(target_status.st_mode)) {
    return failure(to.string() + " is not a regular file");
  }
  // From here on the target's old content is gone; a copy that fails half way is removed, so
  // that no partial file passes for the whole.
  const auto fail_written = [&](int error_number) {
    target.reset();
    ::unlink(to.c_str());
    return failure(errno_text(error_number));
  };
  if (::ftruncate(target.get(), 0) != 0) {
    return fail_written(errno);
  }
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(source.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return fail_written(errno);
    }
    if (count == 0) {
      break;
    }
    if (int error_number = write_all(target.get(), buffer, static_cast<std::size_t>(count));
        error_number != 0) {
      return fail_written(error_number);
    }
  }
  // After the last write, which sets the modification time to now.
  const struct timespec times[2] = {source_status.st_atim, source_status.st_mtim};
  if (::futimens(target.get(), times) != 0) {
    return fail_written(errno);
  }
  if (int error_number = target.close(); error_number != 0) {
    return fail_written(error_number);
  }
  return Result<void>::success();
}

Result<std::string> utf8_to_ansi_code_page(std::string_view utf8) {
  // Programs here read their files as UTF-8: there is no other code page to write.
  if (!is_valid_utf8(utf8)) {
    return Result<std::string>::failure("not UTF-8 text");
  }
  return Result<std::string>::success(std::string(utf8));
}

}  // namespace halvenor::platform
