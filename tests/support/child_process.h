#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvenor::testing {

// A program started as a child of the test, with nothing of the test's own surroundings leaking
// in: the environment is exactly the one given, stdin reads /dev/null, and stdout and stderr go
// to two files so that a test can look at them while the child is still running.
class ChildProcess {
 public:
  // `arguments` excludes argv[0], which is the program path. Output goes to
  // `output_dir`/stdout.txt and `output_dir`/stderr.txt (the folder is created). Throws
  // std::runtime_error when the program cannot be started.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment,
               const std::filesystem::path& output_dir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& stdout_path() const { return stdout_path_; }
  const std::filesystem::path& stderr_path() const { return stderr_path_; }

  // Reaps the child if it has ended since the last look.
  bool running();

  // The exit code (128 + signal number for a child ended by a signal), or nothing when the
  // child is still running after `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  // Sends SIGINT, as Ctrl+C in a console would.
  void interrupt();

  // SIGKILL, then waits for the child to be gone.
  void kill();

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
};

// Polls `path` every 50 ms until it contains `needle`; false when `timeout` passes first. A file
// that does not exist yet counts as empty.
bool wait_for_file_content(const std::filesystem::path& path, std::string_view needle,
                           std::chrono::milliseconds timeout);

}  // namespace halvenor::testing
