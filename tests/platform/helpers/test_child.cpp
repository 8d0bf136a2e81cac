// A small program for the tests of the process runner and the single-instance markers: it
// behaves in whatever way a test needs a child to behave, chosen by its first argument. Both
// builds have it, with the same modes. Its output is plain ASCII, so that the Windows runner's
// code-page decoding leaves it unchanged, unless a mode writes given bytes on purpose.
//
//   args ARG...           one line per argument (as program_arguments reads it), in hexadecimal
//   write COUNT           COUNT bytes of a fixed pattern
//   repeat TEXT COUNT     TEXT, COUNT times over
//   bytes HEX             the bytes written in hexadecimal
//   stderr                "error" to standard error and "output" to standard output
//   stdin                 reads standard input to its end and writes "read N"
//   exit CODE             ends with that exit code
//   sleep MS [FILE]       writes its process id to FILE (when given), then sleeps
//   write-sleep TEXT MS   writes TEXT, then sleeps
//   close-sleep MS        closes its standard output, then sleeps
//   spawn MS FILE         starts "sleep MS" as a grandchild that keeps standard output, writes
//                         the grandchild's process id to FILE and ends
//   spawn-wait MS FILE    the same, but then waits forever itself
//   claim NAME FOLDER     claims NAME with the system's single-instance markers (kept in FOLDER
//                         where the system keeps them in files) and writes the outcome:
//                         "acquired", "already_exists" or "failed"
//   run-from DIR PROGRAM ARG...
//                         makes DIR its current directory and runs PROGRAM with the system's
//                         process runner, as the agent runs its tools; writes "exit CODE" and
//                         the output in hexadecimal on a second line, or "failed" and the error
//                         in hexadecimal

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hex_text.h"
#include "platform/environment.h"
#ifdef _WIN32
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"
#else
#include "platform/linux/linux_platform.h"
#endif

#ifndef _WIN32
extern char** environ;
#endif

namespace {

using halvenor::testing::bytes_of_hex;
using halvenor::testing::hex_of;

// --- What differs between the systems -------------------------------------------------------

#ifdef _WIN32
using ProcessId = DWORD;
using NativeRunner = halvenor::platform::WindowsProcessRunner;

void write_to(HANDLE stream, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!WriteFile(stream, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                   nullptr)) {
      std::exit(90);
    }
    done += written;
  }
}

void write_out(const std::string& bytes) {
  write_to(GetStdHandle(STD_OUTPUT_HANDLE), bytes);
}

void write_error(const std::string& bytes) {
  write_to(GetStdHandle(STD_ERROR_HANDLE), bytes);
}

std::size_t read_all_input() {
  std::size_t total = 0;
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr) &&
         count > 0) {
    total += count;
  }
  return total;
}

void close_output() {
  CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
}

ProcessId own_process_id() {
  return GetCurrentProcessId();
}

std::filesystem::path path_of(const std::string& utf8) {
  return std::filesystem::path(halvenor::platform::to_wide(utf8));
}

// Starts this program again as "sleep MS", inheriting this one's standard handles, so that the
// grandchild keeps the runner's output pipe open.
ProcessId spawn_sleeper(const std::string& milliseconds) {
  wchar_t self[MAX_PATH * 4] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  std::wstring command =
      L"\"" + std::wstring(self) + L"\" sleep " + halvenor::platform::to_wide(milliseconds);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &started)) {
    std::exit(92);
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return started.dwProcessId;
}

std::unique_ptr<halvenor::platform::SingleInstance> single_instance(const std::string&) {
  return std::make_unique<halvenor::platform::WindowsSingleInstance>();
}
#else
using ProcessId = pid_t;
using NativeRunner = halvenor::platform::LinuxProcessRunner;

void write_to(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      std::exit(90);
    }
    done += static_cast<std::size_t>(written);
  }
}

void write_out(const std::string& bytes) {
  write_to(STDOUT_FILENO, bytes);
}

void write_error(const std::string& bytes) {
  write_to(STDERR_FILENO, bytes);
}

std::size_t read_all_input() {
  std::size_t total = 0;
  char buffer[4096];
  for (ssize_t count; (count = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) {
    total += static_cast<std::size_t>(count);
  }
  return total;
}

void close_output() {
  ::close(STDOUT_FILENO);
}

ProcessId own_process_id() {
  return ::getpid();
}

std::filesystem::path path_of(const std::string& utf8) {
  return std::filesystem::path(utf8);
}

// Starts this program again as "sleep MS"; it inherits this one's standard streams, so that the
// grandchild keeps the runner's output pipe open.
ProcessId spawn_sleeper(const std::string& milliseconds) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("sleep"),
                             const_cast<char*>(milliseconds.c_str()), nullptr};
  pid_t grandchild = -1;
  if (posix_spawn(&grandchild, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::exit(92);
  }
  return grandchild;
}

std::unique_ptr<halvenor::platform::SingleInstance> single_instance(const std::string& folder) {
  return std::make_unique<halvenor::platform::LinuxSingleInstance>(folder);
}
#endif

// --- The same on both -------------------------------------------------------------------------

void write_file(const std::string& path, const std::string& text) {
  std::ofstream file(path_of(path), std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) {
    std::exit(91);
  }
}

void sleep_for(const std::string& milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoull(milliseconds)));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = halvenor::platform::program_arguments(argc, argv);
  if (arguments.size() < 2) {
    return 2;
  }
  const std::string& mode = arguments[1];
  auto argument = [&](std::size_t index) {
    return index < arguments.size() ? arguments[index] : std::string();
  };

  if (mode == "args") {
    std::string lines;
    for (std::size_t i = 2; i < arguments.size(); ++i) {
      lines += hex_of(arguments[i]) + "\n";
    }
    write_out(lines);
    return 0;
  }
  if (mode == "write") {
    const std::size_t count = std::stoull(argument(2));
    std::string pattern(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
      pattern[i] = static_cast<char>('a' + i % 26);
    }
    write_out(pattern);
    return 0;
  }
  if (mode == "repeat") {
    std::string text;
    for (std::size_t count = std::stoull(argument(3)); count > 0; --count) {
      text += argument(2);
    }
    write_out(text);
    return 0;
  }
  if (mode == "bytes") {
    write_out(bytes_of_hex(argument(2)));
    return 0;
  }
  if (mode == "stderr") {
    write_error("error");
    write_out("output");
    return 0;
  }
  if (mode == "stdin") {
    write_out("read " + std::to_string(read_all_input()));
    return 0;
  }
  if (mode == "exit") {
    return static_cast<int>(std::stoul(argument(2)));
  }
  if (mode == "sleep") {
    if (!argument(3).empty()) {
      write_file(argument(3), std::to_string(own_process_id()));
    }
    sleep_for(argument(2));
    return 0;
  }
  if (mode == "write-sleep") {
    write_out(argument(2));
    sleep_for(argument(3));
    return 0;
  }
  if (mode == "close-sleep") {
    close_output();
    sleep_for(argument(2));
    return 0;
  }
  if (mode == "spawn" || mode == "spawn-wait") {
    const ProcessId grandchild = spawn_sleeper(argument(2));
    write_file(argument(3), std::to_string(grandchild));
    write_out("spawned");
    while (mode == "spawn-wait") {
      std::this_thread::sleep_for(std::chrono::hours(1));
    }
    return 0;
  }
  if (mode == "claim") {
    using Outcome = halvenor::platform::InstanceClaim::Outcome;
    const auto claim = single_instance(argument(3))->claim(argument(2));
    write_out(claim.outcome == Outcome::acquired         ? "acquired"
              : claim.outcome == Outcome::already_exists ? "already_exists"
                                                         : "failed");
    return 0;
  }
  if (mode == "run-from") {
    std::error_code error;
    std::filesystem::current_path(path_of(argument(2)), error);
    if (error) {
      return 93;
    }
    const std::vector<std::string> tool_arguments(
        arguments.begin() + std::min<std::size_t>(4, arguments.size()), arguments.end());
    NativeRunner runner;
    const auto result = runner.run(argument(3), tool_arguments, 60);
    if (result) {
      write_out("exit " + std::to_string(result.value().exit_code) + "\n" +
                hex_of(result.value().standard_output));
    } else {
      write_out("failed\n" + hex_of(result.error()));
    }
    return 0;
  }
  return 2;
}
