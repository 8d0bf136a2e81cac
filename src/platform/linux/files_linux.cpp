#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/files.h"
#include "platform/linux/posix_support.h"

namespace halvenor::platform {
namespace {

Result<void> write_failure(const std::filesystem::path& path, int error_number) {
  return Result<void>::failure("cannot write " + path.string() + ": " + errno_text(error_number));
}

// Temporary files are named ".{target}.tmp-{pid}-{counter}". A process killed between creating
// one and renaming it leaves it behind, under a name no later process picks again; without a
// clean-up every such kill would add a file to the folder for good. So each write first removes
// those of the same target whose writers can no longer finish them (remove_stale_temporaries). The
// names this process has handed out and not yet finished with are kept here, so that a write never
// removes a file another thread of this process is writing.
std::mutex temporaries_lock;
std::set<std::filesystem::path>& temporaries_in_flight() {
  static std::set<std::filesystem::path> names;
  return names;
}

// The folder entries looked at per write: a folder filled with names (the configuration folder
// is the child's to write in) must not make every write slow. Leftovers past them stay.
constexpr int kMostEntriesScanned = 4096;

std::string temporary_prefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".tmp-";
}

// The process id of a temporary file's name: "{prefix}{pid}-{counter}" with both numbers plain
// decimal digits; nothing for any other name.
std::optional<pid_t> writer_of(const std::string& name, const std::string& prefix) {
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  const std::string rest = name.substr(prefix.size());
  const std::size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || dash > 10 || dash + 1 == rest.size()) {
    return std::nullopt;
  }
  long long pid = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (i == dash) {
      continue;
    }
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    if (i < dash) {
      pid = pid * 10 + (c - '0');
    }
  }
  if (pid <= 0 || pid > INT_MAX) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

// True when no running process can still finish the temporary file: its writer has ended, or it
// is this process and no thread here is writing it (a file left by an earlier process that had
// the same id). A writer that may exist (or that cannot be asked) keeps its file.
bool abandoned(const std::filesystem::path& temporary, pid_t writer) {
  if (writer == ::getpid()) {
    return temporaries_in_flight().count(temporary) == 0;
  }
  return ::kill(writer, 0) != 0 && errno == ESRCH;
}

// Removes the temporary files of `target` that their writers left behind when they were killed
// half way. Nothing here is reported: a leftover that cannot be removed does no harm to the new
// write and is tried again by the next.
void remove_stale_temporaries(const std::filesystem::path& target) {
  const std::filesystem::path directory = target.parent_path();
  const std::string prefix = temporary_prefix(target);
  std::error_code error;
  std::filesystem::directory_iterator entries(
      directory.empty() ? std::filesystem::path(".") : directory, error);
  if (error) {
    return;
  }
  std::lock_guard guard(temporaries_lock);
  int scanned = 0;
  for (; entries != std::filesystem::directory_iterator() && !error; entries.increment(error)) {
    if (++scanned > kMostEntriesScanned) {
      break;
    }
    const std::string name = entries->path().filename().string();
    const std::optional<pid_t> writer = writer_of(name, prefix);
    if (!writer) {
      continue;
    }
    const std::filesystem::path temporary =
        directory.empty() ? std::filesystem::path(name) : directory / name;
    if (abandoned(temporary, *writer)) {
      ::unlink(temporary.c_str());  // a folder of that name is not ours and stays
    }
  }
}

// A fresh file next to the target, its name registered as in flight until finish_temporary. The
// pid and a process-wide counter make clashes unlikely; O_EXCL makes them harmless, since a clash
// just means trying the next name.
FileDescriptor create_temporary(const std::filesystem::path& target,
                                std::filesystem::path& temporary) {
  static std::atomic<unsigned long> counter{0};
  const std::filesystem::path directory = target.parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_prefix(target) + std::to_string(getpid()) + "-" +
                       std::to_string(counter.fetch_add(1));
    temporary = directory.empty() ? std::filesystem::path(name) : directory / name;
    {
      // Registered before it exists, so that no other thread's clean-up takes it for a leftover.
      std::lock_guard guard(temporaries_lock);
      temporaries_in_flight().insert(temporary);
    }
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    const int open_error = errno;
    if (fd.valid()) {
      return fd;
    }
    {
      std::lock_guard guard(temporaries_lock);
      temporaries_in_flight().erase(temporary);
    }
    if (open_error != EEXIST) {
      errno = open_error;
      return fd;
    }
  }
  errno = EEXIST;
  return FileDescriptor();
}

// The temporary file is renamed or removed: its name is free for clean-ups again.
void finish_temporary(const std::filesystem::path& temporary) {
  std::lock_guard guard(temporaries_lock);
  temporaries_in_flight().erase(temporary);
}

}  // namespace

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

}  // namespace halvenor::platform
