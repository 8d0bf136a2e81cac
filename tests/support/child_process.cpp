/*
 * Starts a program with posix_spawn and follows it until it has been reaped. The constructor
 * redirects the three standard streams, resets the signal state and builds the argument and
 * environment arrays before spawning. Afterwards every question about the child's end goes through
 * one reaping function, which stores the exit code once; that stored code also decides whether a
 * signal may still be sent. A separate polling function lets a test watch an output file while the
 * child runs.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace halvenor::testing {

namespace {

// Owns the posix_spawn helper objects so that every early return releases them.
class SpawnSetup {
 public:
  SpawnSetup() {
    if (posix_spawn_file_actions_init(&actions_) != 0 || posix_spawnattr_init(&attributes_) != 0) {
      throw std::runtime_error("cannot prepare posix_spawn");
    }
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// For the posix_spawn family, which returns the error number instead of setting errno.
void check(int error_number, const std::string& what) {
  if (error_number != 0) {
    throw std::runtime_error(what + ": " + std::strerror(error_number));
  }
}

// A normal exit with 3 gives 3, an end by SIGINT (2) gives 130 and by SIGKILL (9) gives 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment,
                           const std::filesystem::path& output_dir)
    : stdout_path_(output_dir / "stdout.txt"), stderr_path_(output_dir / "stderr.txt") {
  // Must come before the spawn: O_CREAT creates the files but not the folder they lie in.
  std::filesystem::create_directories(output_dir);

  SpawnSetup setup;
  // O_TRUNC drops the output of an earlier run in the same folder, which a test could otherwise
  // take for this child's.
  const int output_flags = O_WRONLY | O_CREAT | O_TRUNC;
  check(posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0),
        "stdin");
  check(posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, stdout_path_.c_str(),
                                         output_flags, 0644),
        "stdout");
  check(posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, stderr_path_.c_str(),
                                         output_flags, 0644),
        "stderr");

  // Whatever the test runner ignores or blocks (SIGINT under some runners) must not carry over,
  // or interrupt() would test the runner rather than the program.
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  // The disposition of SIGKILL and SIGSTOP cannot be changed, so they stay out of the set to be
  // reset.
  sigdelset(&all_signals, SIGKILL);
  sigdelset(&all_signals, SIGSTOP);
  sigemptyset(&no_signals);
  check(posix_spawnattr_setsigdefault(setup.attributes(), &all_signals), "signal defaults");
  check(posix_spawnattr_setsigmask(setup.attributes(), &no_signals), "signal mask");
  // Without these flags the two sets stored above would be ignored.
  check(
      posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
      "spawn flags");

  const std::string program_text = program.string();
  std::vector<std::string> argv_text;
  argv_text.push_back(program_text);
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete, since a later push_back could move the
  // strings. Both text vectors must stay untouched until posix_spawn has returned.
  for (std::string& argument : argv_text) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);

  std::vector<std::string> envp_text;
  for (const auto& [name, value] : environment) {
    envp_text.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (std::string& entry : envp_text) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  // The path is used as given, with no search through PATH.
  check(posix_spawn(&pid_, program_text.c_str(), setup.actions(), setup.attributes(), argv.data(),
                    envp.data()),
        "cannot start " + program_text);
}

ChildProcess::~ChildProcess() {
  // The check also reaps a child that has already ended, so nothing is left as a zombie either
  // way.
  if (running()) {
    kill();
  }
}

bool ChildProcess::reap(bool block) {
  // Once reaped, the process id may be given to another process, so it must not be waited for
  // again.
  if (exit_code_) {
    return true;
  }
  int status = 0;
  for (;;) {
    const pid_t waited = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (waited == pid_) {
      exit_code_ = exit_code_of(status);
      return true;
    }
    // Only possible with WNOHANG: the child exists but has not ended.
    if (waited == 0) {
      return false;
    }
    // A signal that interrupts waitpid() is no result, so the loop tries again.
    if (errno != EINTR) {
      // Nothing left to wait for (someone else reaped it); there is no exit code to report.
      exit_code_ = -1;
      return true;
    }
  }
}

bool ChildProcess::running() {
  return !reap(false);
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Looks at least once, so a timeout of 0 still reports a child that has already ended.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

void ChildProcess::interrupt() {
  // A child that has ended but is not reaped keeps its process id, so without a stored exit code
  // the signal cannot hit a stranger.
  if (!exit_code_) {
    ::kill(pid_, SIGINT);
  }
}

void ChildProcess::kill() {
  if (exit_code_) {
    return;
  }
  ::kill(pid_, SIGKILL);
  // Blocking is acceptable here because the child cannot catch or ignore SIGKILL.
  reap(true);
}

bool wait_for_file_content(const std::filesystem::path& path, std::string_view needle,
                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The file is read afresh each round, so text that arrives in several writes is still found.
    // An empty needle matches at once, even without a file.
    if (read_if_present(path).find(needle) != std::string::npos) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace halvenor::testing
