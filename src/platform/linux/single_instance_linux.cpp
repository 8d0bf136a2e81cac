#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/environment.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/posix_support.h"

namespace halvenor::platform {
namespace {

// Holds the locked descriptor. The file itself stays behind on release: removing it would let a
// later claim lock a new file while an older holder still has the unlinked one locked.
class LockFileMarker final : public InstanceMarker {
 public:
  explicit LockFileMarker(FileDescriptor fd) : fd_(std::move(fd)) {}

 private:
  FileDescriptor fd_;
};

// The user's own cache folder for the marker, made private. Problems are left for the claim to
// report with the OS's reason: a missing or foreign folder makes it fail, never fall back to a
// place other users can write.
std::filesystem::path private_cache_folder() {
  std::filesystem::path cache;
  if (auto configured = get_env("XDG_CACHE_HOME");
      configured && !configured->empty() && std::filesystem::path(*configured).is_absolute()) {
    cache = *configured;
  } else {
    cache = home_directory() / ".cache";
  }
  const std::filesystem::path folder = cache / "halvenor";
  std::error_code error;
  std::filesystem::create_directories(cache, error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno == EEXIST) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
        status.st_uid == ::getuid() && (status.st_mode & 0077) != 0) {
      ::chmod(folder.c_str(), 0700);
    }
  }
  return folder;
}

}  // namespace

std::filesystem::path default_instance_directory() {
  if (auto runtime = get_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    std::error_code error;
    if (std::filesystem::is_directory(*runtime, error)) {
      return *runtime;
    }
  }
  return private_cache_folder();
}

LinuxSingleInstance::LinuxSingleInstance(std::filesystem::path directory)
    : directory_(std::move(directory)) {}

InstanceClaim LinuxSingleInstance::claim(const std::string& name) {
  // The name becomes a file name; a slash would reach into another directory.
  if (name.empty() || name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return InstanceClaim::failure("invalid instance name '" + name + "'");
  }
  const std::filesystem::path path = directory_ / (name + ".lock");
  // O_NOFOLLOW: a symbolic link planted here must not lead the lock elsewhere.
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    return InstanceClaim::failure("cannot open " + path.string() + ": " + errno_text(errno));
  }
  int locked;
  do {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    int error_number = errno;
    fd.reset();
    if (error_number == EWOULDBLOCK) {
      return InstanceClaim::taken();
    }
    return InstanceClaim::failure("cannot lock " + path.string() + ": " + errno_text(error_number));
  }
  return InstanceClaim::held(std::make_unique<LockFileMarker>(std::move(fd)));
}

}  // namespace halvenor::platform
