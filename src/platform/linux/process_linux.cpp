#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <sstream>

#include "platform/linux/linux_platform.h"
#include "platform/linux/posix_support.h"

extern char** environ;

namespace halvenor::platform {
namespace {

using Clock = std::chrono::steady_clock;

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (ok_) {
      posix_spawn_file_actions_destroy(&actions_);
    }
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attributes_) == 0; }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (ok_) {
      posix_spawnattr_destroy(&attributes_);
    }
  }
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

std::string format_seconds(double seconds) {
  std::ostringstream text;
  text << seconds;  // 5 -> "5", 0.5 -> "0.5"
  return text.str();
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

// Milliseconds until the deadline for poll(), rounded up so that a wake-up never comes early.
int poll_timeout(Clock::time_point deadline) {
  auto remaining = deadline - Clock::now();
  if (remaining <= Clock::duration::zero()) {
    return 0;
  }
  auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<int>(std::min<long long>(milliseconds, 1000 * 1000 * 1000));
}

// Reads what is in the pipe now, without waiting. Returns false when the writer side is closed.
bool read_available(int fd, std::string& output) {
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      output.append(buffer, static_cast<std::size_t>(count));
      continue;
    }
    if (count == 0) {
      return false;
    }
    if (errno == EINTR) {
      continue;
    }
    // EAGAIN: drained for now. Any other error: there is nothing more to be had from it.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Through syscall(): this glibc's <sys/pidfd.h> lacks C linkage for C++.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

Result<ProcessOutput> LinuxProcessRunner::run(const std::string& program,
                                              const std::vector<std::string>& arguments,
                                              double timeout_seconds) {
  auto cannot_run = [&](int error_number) {
    return Result<ProcessOutput>::failure("cannot run '" + program +
                                          "': " + errno_text(error_number));
  };
  if (!(timeout_seconds > 0)) {
    timeout_seconds = 0;  // also catches NaN
  }
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         std::min(timeout_seconds, 100.0 * 365 * 24 * 3600)));

  // Both ends close on exec, so children started by other threads at the same moment never
  // inherit this pipe (an inherited write end would keep it open after our child is gone).
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return cannot_run(errno);
  }
  FileDescriptor read_end = above_standard_streams(FileDescriptor(ends[0]));
  FileDescriptor write_end = above_standard_streams(FileDescriptor(ends[1]));
  if (!read_end.valid() || !write_end.valid()) {
    return cannot_run(errno);
  }

  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) {
    return cannot_run(ENOMEM);
  }
  int error_number =
      posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (error_number == 0) {
    error_number = posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  }
  if (error_number == 0) {
    error_number =
        posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors that other code opened without O_CLOEXEC must not reach the child either: an
  // inherited pipe or lock would outlive its owner's use of it.
  if (error_number == 0) {
    error_number = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  }
  // The child gets default signal handling and no blocked signals whatever this process set up
  // (an ignored SIGPIPE, say, would otherwise be inherited).
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigdelset(&all_signals, SIGKILL);
  sigdelset(&all_signals, SIGSTOP);
  sigemptyset(&no_signals);
  if (error_number == 0) {
    error_number = posix_spawnattr_setsigdefault(attributes.get(), &all_signals);
  }
  if (error_number == 0) {
    error_number = posix_spawnattr_setsigmask(attributes.get(), &no_signals);
  }
  // A group of its own, so that a time-out also kills whatever the program started.
  if (error_number == 0) {
    error_number = posix_spawnattr_setpgroup(attributes.get(), 0);
  }
  if (error_number == 0) {
    error_number = posix_spawnattr_setflags(
        attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (error_number != 0) {
    return cannot_run(error_number);
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  error_number =
      posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (error_number != 0) {
    return cannot_run(error_number);
  }
  write_end.reset();

  // With a pidfd the end of the child wakes poll() directly; without one (old kernels) poll()
  // wakes in short slices to check on the child.
  FileDescriptor child(open_pidfd(pid));
  const int slice_milliseconds = 20;
  ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);

  std::string output;
  bool pipe_open = true;
  int status = 0;
  bool exited = false;
  int wait_error = 0;
  for (;;) {
    pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      exited = true;
      break;
    }
    if (waited < 0 && errno != EINTR) {
      // Someone else reaped it (SIGCHLD set to SIG_IGN); there is no exit code to report.
      return Result<ProcessOutput>::failure("lost track of '" + program +
                                            "': " + errno_text(errno));
    }
    int timeout = poll_timeout(deadline);
    if (timeout == 0) {
      break;
    }
    pollfd watched[2];
    nfds_t count = 0;
    if (pipe_open) {
      watched[count++] = pollfd{read_end.get(), POLLIN, 0};
    }
    if (child.valid()) {
      watched[count++] = pollfd{child.get(), POLLIN, 0};
    } else {
      timeout = std::min(timeout, slice_milliseconds);
    }
    int ready = ::poll(watched, count, timeout);
    if (ready < 0 && errno != EINTR) {
      wait_error = errno;
      break;
    }
    if (ready > 0 && pipe_open && watched[0].revents != 0) {
      pipe_open = read_available(read_end.get(), output);
    }
  }

  if (!exited) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (wait_error != 0) {
      return Result<ProcessOutput>::failure("waiting for '" + program +
                                            "' failed: " + errno_text(wait_error));
    }
    return Result<ProcessOutput>::failure("'" + program + "' timed out after " +
                                          format_seconds(timeout_seconds) + " seconds");
  }

  // Whatever the program wrote before it ended is in the pipe already. A background process it
  // left behind may hold the pipe open, so this takes what is there and does not wait for more.
  if (pipe_open) {
    read_available(read_end.get(), output);
  }
  return Result<ProcessOutput>::success(ProcessOutput{std::move(output), exit_code_of(status)});
}

}  // namespace halvenor::platform
