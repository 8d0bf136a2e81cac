#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/posix_support.h"

extern char** environ;

namespace halvenor::platform {
namespace {

// Who the started program's parent is once the launch is over.
enum class Parent {
  // init, or the nearest subreaper: the program's own parent has ended before it starts.
  adopted,
  // A copy of the launching process that only waits for the program and then ends. pkexec asks
  // polkit about its parent, and refuses outright when that parent is gone ("Refusing to render
  // service to dead parents"), so the program it runs needs a parent that lasts as long as it.
  kept,
};

// The descriptor on which a child of the launch reports why it failed.
constexpr int kReportDescriptor = 3;

// Everything the children of the launch use, made before the fork: a child of a process with
// threads may call only async-signal-safe functions until its exec (another thread may have held
// the allocator's lock at the moment of the fork), so nothing after the fork allocates.
struct Launch {
  const char* program;
  char* const* argv;
  char* const* environment;
  const char* folder;
  int null_device;
  int report;  // the write end of a pipe that closes on exec
  Parent parent;
  sigset_t no_signals;
};

// Sends the reason for a failed start back to the launching thread and ends this child.
[[noreturn]] void fail_launch(int report, int error_number) {
  // A failed write leaves the launching thread without the reason; it then goes by the exit
  // status of the first child, which is all it can know.
  if (::write(report, &error_number, sizeof error_number) < 0) {
    ::_exit(126);
  }
  ::_exit(127);
}

// In the program's process, with every signal blocked: the program gets an empty signal mask,
// as any freshly started program has, and then replaces this copy.
[[noreturn]] void exec_program(const Launch& launch) {
  ::sigprocmask(SIG_SETMASK, &launch.no_signals, nullptr);
  ::execve(launch.program, launch.argv, launch.environment);
  fail_launch(kReportDescriptor, errno);
}

// The parent the program keeps: it waits for the program, and ends with it.
[[noreturn]] void keep_parent(pid_t program) {
  ::close(kReportDescriptor);  // so that the launching thread hears of the exec alone
  int status = 0;
  while (::waitpid(program, &status, 0) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

// The first child: it sets up what the program inherits, starts it in a new session and ends,
// so that the launching thread has only this child to wait for and the program is adopted.
[[noreturn]] void run_first_child(const Launch& launch) {
  // The agent's handlers, and the signals it ignores, are its own; the program starts with the
  // default handling of every signal. (SIGKILL, SIGSTOP and the C library's own signals refuse
  // the change, which is harmless.) Every signal stays blocked until the exec, so that no
  // handler runs in between.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    ::sigaction(signal, &default_action, nullptr);
  }
  // A session of its own: no controlling terminal, and no signals from the agent's terminal or
  // its process group.
  if (::setsid() < 0) {
    fail_launch(launch.report, errno);
  }
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::dup2(launch.null_device, stream) < 0) {
      fail_launch(launch.report, errno);
    }
  }
  // The report goes to a known number; every descriptor above it (the agent's files, sockets and
  // locks, whether opened with O_CLOEXEC or not) is closed.
  if (launch.report != kReportDescriptor &&
      ::dup3(launch.report, kReportDescriptor, O_CLOEXEC) < 0) {
    fail_launch(launch.report, errno);
  }
  ::closefrom(kReportDescriptor + 1);
  if (::chdir(launch.folder) != 0) {
    fail_launch(kReportDescriptor, errno);
  }

  // Not a session leader, this second child can never gain a controlling terminal.
  const pid_t second = ::fork();
  if (second < 0) {
    fail_launch(kReportDescriptor, errno);
  }
  if (second > 0) {
    ::_exit(0);
  }
  if (launch.parent == Parent::kept) {
    const pid_t program = ::fork();
    if (program < 0) {
      fail_launch(kReportDescriptor, errno);
    }
    if (program > 0) {
      ::sigprocmask(SIG_SETMASK, &launch.no_signals, nullptr);
      keep_parent(program);
    }
  }
  exec_program(launch);
}

bool holds_nul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

Result<void> launch_detached(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments, Parent parent) {
  const std::string name = program.string();
  const auto cannot_start = [&](const std::string& reason) {
    return Result<void>::failure("cannot start " + name + ": " + reason);
  };
  // A relative name would be looked up from whatever the working folder happens to be.
  if (!program.is_absolute()) {
    return cannot_start("not a full path");
  }
  if (holds_nul(name) || std::any_of(arguments.begin(), arguments.end(), holds_nul)) {
    return cannot_start("a program's name or arguments cannot hold a NUL character");
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  // The program starts in its own folder rather than in the agent's working folder, which it
  // would otherwise keep in use for as long as it runs.
  const std::string folder = program.parent_path().string();

  FileDescriptor null_device =
      above_standard_streams(FileDescriptor(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null_device.valid()) {
    return cannot_start(errno_text(errno));
  }
  // Both ends close on exec: the program's exec closes the last write end, which tells the
  // launching thread that the start succeeded; programs that other threads start meanwhile
  // never hold it open.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return cannot_start(errno_text(errno));
  }
  FileDescriptor read_end = above_standard_streams(FileDescriptor(ends[0]));
  FileDescriptor write_end = above_standard_streams(FileDescriptor(ends[1]));
  if (!read_end.valid() || !write_end.valid()) {
    return cannot_start(errno_text(errno));
  }

  Launch launch{name.c_str(),      argv.data(),     environ, folder.c_str(),
                null_device.get(), write_end.get(), parent,  {}};
  sigemptyset(&launch.no_signals);
  sigset_t all_signals;
  sigset_t previous;
  sigfillset(&all_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
  const pid_t child = ::fork();
  if (child == 0) {
    run_first_child(launch);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) {
    return cannot_start(errno_text(fork_error));
  }
  write_end.reset();

  // The first child ends at once. ECHILD: this process lets the system reap its children
  // (SIGCHLD ignored), and the pipe still tells how the start went.
  int status = 0;
  pid_t waited = -1;
  while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  int reported = 0;
  std::size_t received = 0;
  while (received < sizeof reported) {
    const ssize_t count = ::read(read_end.get(), reinterpret_cast<char*>(&reported) + received,
                                 sizeof reported - received);
    if (count > 0) {
      received += static_cast<std::size_t>(count);
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  if (received == sizeof reported) {
    return cannot_start(errno_text(reported));
  }
  if (waited == child && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    return cannot_start("the launch ended before the program started");
  }
  return Result<void>::success();
}

}  // namespace

Result<void> LinuxLauncher::start_detached(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments) {
  return launch_detached(program, arguments, Parent::adopted);
}

Result<void> LinuxLauncher::start_elevated(const std::filesystem::path& installer,
                                           const std::filesystem::path& elevator) {
  return launch_detached(
      elevator, {"/usr/bin/apt-get", "install", "--yes", "--reinstall", installer.string()},
      Parent::kept);
}

void LinuxLauncher::exit_now(int code) {
  // _exit, not exit: no atexit handlers, no static destructors, no flushing of stdio buffers.
  ::_exit(code);
}

std::filesystem::path system_program_folder() {
  return "/usr/bin";
}

}  // namespace halvenor::platform
