#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/environment.h"
#include "platform/linux/linux_platform.h"

namespace halvenor::platform {
namespace {

std::string error_text(int error_number) {
  return std::generic_category().message(error_number);
}

// Holds the locked descriptor. The file itself stays behind on release: removing it would let a
// later claim lock a new file while an older holder still has the unlinked one locked.
class LockFileMarker final : public InstanceMarker {
 public:
  explicit LockFileMarker(int fd) : fd_(fd) {}
  LockFileMarker(const LockFileMarker&) = delete;
  LockFileMarker& operator=(const LockFileMarker&) = delete;
  ~LockFileMarker() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

InstanceLocation default_instance_location() {
  if (auto runtime = get_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    std::error_code error;
    if (std::filesystem::is_directory(*runtime, error)) {
      return {*runtime, ""};
    }
  }
  std::error_code error;
  std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) {
    temp = "/tmp";
  }
  return {temp, "-" + std::to_string(getuid())};
}

LinuxSingleInstance::LinuxSingleInstance(std::filesystem::path directory, std::string suffix)
    : directory_(std::move(directory)), suffix_(std::move(suffix)) {}

LinuxSingleInstance::LinuxSingleInstance(const InstanceLocation& location)
    : LinuxSingleInstance(location.directory, location.suffix) {}

InstanceClaim LinuxSingleInstance::claim(const std::string& name) {
  // The name becomes a file name; a slash would reach into another directory.
  if (name.empty() || name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return InstanceClaim::failure("invalid instance name '" + name + "'");
  }
  const std::filesystem::path path = directory_ / (name + suffix_ + ".lock");
  // O_NOFOLLOW: in a shared temp directory another user could plant a symbolic link here.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return InstanceClaim::failure("cannot open " + path.string() + ": " + error_text(errno));
  }
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    int error_number = errno;
    ::close(fd);
    if (error_number == EWOULDBLOCK) {
      return InstanceClaim::taken();
    }
    return InstanceClaim::failure("cannot lock " + path.string() + ": " + error_text(error_number));
  }
  return InstanceClaim::held(std::make_unique<LockFileMarker>(fd));
}

}  // namespace halvenor::platform
