// The Linux answers to ../this_system.h.

#include "platform/this_system.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/linux/linux_platform.h"
#include "support/temp_dir.h"

namespace halvenor::testing {

namespace fs = std::filesystem;

std::unique_ptr<platform::ProcessRunner> system_process_runner() {
  return std::make_unique<platform::LinuxProcessRunner>();
}

std::unique_ptr<platform::SingleInstance> system_single_instance(const fs::path& folder) {
  return std::make_unique<platform::LinuxSingleInstance>(folder);
}

std::unique_ptr<platform::SecretProtector> system_secret_protector(const fs::path& folder) {
  // The key file sits inside the given folder, so protectors made for the same folder name the
  // same key path.
  return std::make_unique<platform::LinuxSecretProtector>(folder / "secret.key");
}

std::string utf8_path(const fs::path& path) {
  return path.string();
}

std::string program_file_name(const std::string& stem) {
  return stem;
}

fs::path test_child_program() {
  return HALVENOR_TEST_CHILD_PATH;
}

fs::path launch_child_program() {
  return HALVENOR_LAUNCH_CHILD_PATH;
}

std::string named_in_errors(const std::string& program) {
  return "'" + program + "'";
}

std::string own_process_id() {
  return std::to_string(::getpid());
}

// Reads the kernel's high-water mark of resident memory. The result is empty when the file has no
// such line or no number follows the label.
std::optional<std::size_t> peak_memory_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) {
      // Six characters drop the label and the extraction skips the padding: "VmHWM:  5120 kB"
      // yields 5120, returned as 5242880 bytes.
      std::istringstream fields(line.substr(6));
      std::size_t kilobytes = 0;
      if (fields >> kilobytes) {
        return kilobytes * 1024;
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> reasons_for(Refusal refusal) {
  switch (refusal) {
    case Refusal::missing_file:
    case Refusal::missing_folder:
      return {"No such file or directory"};
    case Refusal::file_in_the_way:
      return {"Not a directory"};
    case Refusal::replace_a_folder:
    case Refusal::read_a_folder:
      return {"Is a directory"};
    case Refusal::run_not_a_program:
    case Refusal::run_a_folder:
      // A file without the permission to run, whatever it holds; a folder has that permission,
      // but exec refuses it the same way.
      return {"Permission denied"};
  }
  return {};
}

int running_copies_of(const fs::path& program) {
  std::error_code error;
  // The exe links hold resolved absolute paths, so the program's path must be resolved too before
  // the two can be compared.
  const fs::path target = fs::canonical(program, error);
  if (error) {
    return -1;
  }
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // A zombie has no program any more: its link cannot be read, and it does not count.
    std::error_code unreadable;
    // A failed read gives an empty path, which never equals the resolved target, so a process
    // whose link is off limits is passed over as well.
    if (fs::read_symlink(entry.path() / "exe", unreadable) == target) {
      ++count;
    }
  }
  // If /proc cannot be opened the loop has no rounds, and -1 keeps that apart from a true count of
  // 0.
  return error ? -1 : count;
}

// The count includes the descriptor that the iteration itself holds open, so compare two results
// rather than reading one as exact.
std::size_t open_handle_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

void expect_children_collected() {
  // Every child must have been reaped: nothing is left for waitpid to collect.
  int status = 0;
  errno = 0;
  // With WNOHANG a child still running gives 0 and a finished one gives its id, so either fails
  // here. Only having no children at all gives -1 with ECHILD.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

struct ProcessById::State {
  pid_t id = -1;
};

ProcessById::ProcessById(const fs::path& id_file) : state_(std::make_unique<State>()) {
  // Throws when the file does not start with a number, so the file must be written before this
  // object is made. A trailing newline is ignored.
  state_->id = std::stoi(read_file(id_file));
}

ProcessById::~ProcessById() {
  // kill() treats 0 as the caller's own process group and -1 as every process it may signal, so
  // only a positive id may reach it.
  if (state_->id > 0) {
    ::kill(state_->id, SIGKILL);
  }
}

bool ProcessById::running() const {
  // Running: the process is there and is not a zombie waiting for its parent.
  std::string stat;
  try {
    stat = read_file("/proc/" + std::to_string(state_->id) + "/stat");
  } catch (const std::exception&) {
    return false;
  }
  // The name in parentheses may itself hold spaces or parentheses, so the last one ends it. In "71
  // (a) b) S 1" the state letter S is two places after it.
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

const char* home_variable() {
  return "HOME";
}

fs::path account_home() {
  const passwd* entry = ::getpwuid(::getuid());
  // The entry lives in storage that later lookups may overwrite, so the folder is copied into a
  // path at once. An account without an entry gives an empty path.
  return entry != nullptr ? fs::path(entry->pw_dir) : fs::path();
}

fs::path this_program_file() {
  // The link is resolved by whichever process opens it, so in a child it names the child's
  // program.
  return "/proc/self/exe";
}

double sleep_counting_seconds() {
  timespec now{};
  // This clock also advances while the machine is suspended, which CLOCK_MONOTONIC does not.
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::optional<std::string> current_thread_name() {
  std::ifstream comm("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
  std::string name;
  if (!std::getline(comm, name)) {
    return std::nullopt;
  }
  return name;
}

namespace {

std::int64_t nanoseconds_of(const struct timespec& time) {
  // Widened before multiplying so the product is computed in 64 bits: 2 s and 5 ns become
  // 2'000'000'005.
  return std::int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

struct timespec timespec_of(std::int64_t nanoseconds) {
  struct timespec time {};
  time.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
  time.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  return time;
}

}  // namespace

FileTimes file_times(const fs::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    throw std::system_error(errno, std::generic_category(), "stat " + file.string());
  }
  return {nanoseconds_of(status.st_atim), nanoseconds_of(status.st_mtim)};
}

void set_file_times(const fs::path& file, FileTimes times) {
  // utimensat takes the access time first and the modification time second; swapping them would go
  // unreported.
  const struct timespec both[2] = {timespec_of(times.access), timespec_of(times.modification)};
  if (::utimensat(AT_FDCWD, file.c_str(), both, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "utimensat " + file.string());
  }
}

}  // namespace halvenor::testing
