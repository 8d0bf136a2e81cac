// A program for the tests of the launcher. Both builds have it, with the same modes; the tests
// run a copy of it in a folder of their own.
//
//   --exit-now CODE FILE   registers an exit handler that creates FILE, leaves text in the
//                          standard output's buffer and ends through the launcher's exit_now
//   --exit CODE FILE       the same, but ends through std::exit (what exit_now must not do)
//   --launch PROGRAM ARG...
//                          starts PROGRAM through the launcher's start_detached and ends with 0,
//                          or writes the failure to standard output and ends with 1
//   anything else          the launched program: waits until a file "release" appears beside
//                          the program file (at most a minute), then writes what it found about
//                          its own start to "report-{process id}.txt" there (see
//                          tests/platform/launch_reports.h), through a rename, so that a report
//                          is there whole or not at all

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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

namespace {

namespace fs = std::filesystem;
using halvenor::testing::hex_of;

#ifdef _WIN32
using NativeLauncher = halvenor::platform::WindowsLauncher;

fs::path path_of(const std::string& utf8) {
  return fs::path(halvenor::platform::to_wide(utf8));
}

std::string utf8_of(const fs::path& path) {
  return halvenor::platform::to_utf8(path.native());
}

unsigned long own_process_id() {
  return GetCurrentProcessId();
}

// Facts that only Windows has: whether the program runs inside a job, whether it has a console
// window, and whether it runs elevated.
std::string system_facts() {
  BOOL in_job = FALSE;
  const bool asked = IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) != FALSE;
  std::string facts = "in_job " + std::string(!asked ? "unknown" : in_job ? "yes" : "no") + "\n";
  facts += "console_window " + std::string(GetConsoleWindow() != nullptr ? "yes" : "no") + "\n";
  HANDLE token = nullptr;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevation_known =
      OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  if (token != nullptr) {
    CloseHandle(token);
  }
  facts += "elevated " +
           std::string(!elevation_known            ? "unknown"
                       : elevation.TokenIsElevated ? "yes"
                                                   : "no") +
           "\n";
  return facts;
}
#else
using NativeLauncher = halvenor::platform::LinuxLauncher;

fs::path path_of(const std::string& utf8) {
  return fs::path(utf8);
}

std::string utf8_of(const fs::path& path) {
  return path.string();
}

unsigned long own_process_id() {
  return static_cast<unsigned long>(::getpid());
}

std::string status_line(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      const std::size_t value = line.find_first_not_of(" \t", key.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

// Facts that only Linux has: the process's parent, session and group, where its standard
// streams lead, every other descriptor it holds, and its blocked and ignored signals.
std::string system_facts() {
  std::ostringstream facts;
  facts << "parent " << ::getppid() << "\n";
  facts << "session " << ::getsid(0) << "\n";
  facts << "group " << ::getpgrp() << "\n";
  // Asked descriptor by descriptor: listing /proc/self/fd would hold one more open meanwhile.
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      continue;
    }
    std::error_code error;
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    facts << "descriptor " << fd << " " << hex_of(target.string()) << "\n";
  }
  facts << "blocked " << status_line("SigBlk") << "\n";
  facts << "ignored " << status_line("SigIgn") << "\n";
  return facts.str();
}
#endif

void write_whole(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
  }
  fs::rename(temporary, path);
}

int report_own_start(const std::vector<std::string>& arguments) {
  const fs::path folder = halvenor::platform::executable_path().parent_path();
  bool released = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!(released = fs::exists(folder / "release")) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string report;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    report += "argument " + hex_of(arguments[i]) + "\n";
  }
  report += "pid " + std::to_string(own_process_id()) + "\n";
  report += "released " + std::string(released ? "yes" : "no") + "\n";
  report += "folder " + hex_of(utf8_of(fs::current_path())) + "\n";
  report += system_facts();
  write_whole(folder / ("report-" + std::to_string(own_process_id()) + ".txt"), report);
  return 0;
}

fs::path exit_marker;

void mark_exit() {
  std::ofstream(exit_marker) << "exit handlers ran";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments = halvenor::platform::program_arguments(argc, argv);
  const auto argument = [&](std::size_t index) {
    return index < arguments.size() ? arguments[index] : std::string();
  };
  const std::string mode = argument(1);
  if (mode == "--exit-now" || mode == "--exit") {
    const int code = std::stoi(argument(2));
    exit_marker = path_of(argument(3));
    std::atexit(mark_exit);
    // Standard output is a pipe here, so this stays in the buffer until something flushes it.
    std::fputs("unflushed", stdout);
    if (mode == "--exit") {
      std::exit(code);
    }
    NativeLauncher().exit_now(code);
  }
  if (mode == "--launch") {
    const std::vector<std::string> program_arguments(
        arguments.begin() + std::min<std::size_t>(3, arguments.size()), arguments.end());
    const auto started = NativeLauncher().start_detached(path_of(argument(2)), program_arguments);
    if (!started) {
      std::fputs(started.error().c_str(), stdout);
      return 1;
    }
    return 0;
  }
  return report_own_start(arguments);
}
