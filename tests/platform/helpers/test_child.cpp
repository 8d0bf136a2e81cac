// A small program for the tests of the Windows process runner: it behaves in whatever way a test
// needs a child to behave, chosen by its first argument. Its output is plain ASCII, so that the
// runner's code-page decoding leaves it unchanged, unless a mode writes given bytes on purpose.
//
//   args ARG...           one line per argument (as program_arguments reads it), in hexadecimal
//   write COUNT           COUNT bytes of a fixed pattern
//   bytes HEX             the bytes written in hexadecimal
//   stderr                "error" to standard error and "output" to standard output
//   stdin                 reads standard input to its end and writes "read N"
//   exit CODE             ends with that exit code
//   sleep MS [FILE]       writes its process id to FILE (when given), then sleeps
//   spawn MS FILE         starts "sleep MS" as a grandchild that keeps standard output, writes
//                         the grandchild's process id to FILE and ends
//   spawn-wait MS FILE    the same, but then waits forever itself
//   run-from DIR PROGRAM ARG...
//                         makes DIR its current directory and runs PROGRAM with the Windows
//                         process runner, as the agent runs its tools; writes "exit CODE" and
//                         the output in hexadecimal on a second line, or "failed" and the error
//                         in hexadecimal

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "hex_text.h"
#include "platform/environment.h"
#include "platform/windows/windows_platform.h"

namespace {

using halvenor::testing::bytes_of_hex;
using halvenor::testing::hex_of;

void write_out(HANDLE stream, const std::string& bytes) {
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
  write_out(GetStdHandle(STD_OUTPUT_HANDLE), bytes);
}

void write_file(const std::wstring& path, const std::string& text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::exit(91);
  }
  write_out(file, text);
  CloseHandle(file);
}

std::wstring wide(const std::string& utf8) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), result.data(), size);
  return result;
}

// Starts this program again as "sleep MS", inheriting this one's standard handles, so that the
// grandchild keeps the runner's output pipe open.
DWORD spawn_sleeper(const std::string& milliseconds) {
  wchar_t self[MAX_PATH * 4] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  std::wstring command = L"\"" + std::wstring(self) + L"\" sleep " + wide(milliseconds);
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
  if (mode == "bytes") {
    write_out(bytes_of_hex(argument(2)));
    return 0;
  }
  if (mode == "stderr") {
    write_out(GetStdHandle(STD_ERROR_HANDLE), "error");
    write_out("output");
    return 0;
  }
  if (mode == "stdin") {
    std::size_t total = 0;
    char buffer[4096];
    DWORD count = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr) &&
           count > 0) {
      total += count;
    }
    write_out("read " + std::to_string(total));
    return 0;
  }
  if (mode == "exit") {
    return static_cast<int>(std::stoul(argument(2)));
  }
  if (mode == "sleep") {
    if (!argument(3).empty()) {
      write_file(wide(argument(3)), std::to_string(GetCurrentProcessId()));
    }
    Sleep(static_cast<DWORD>(std::stoul(argument(2))));
    return 0;
  }
  if (mode == "spawn" || mode == "spawn-wait") {
    const DWORD grandchild = spawn_sleeper(argument(2));
    write_file(wide(argument(3)), std::to_string(grandchild));
    write_out("spawned");
    if (mode == "spawn-wait") {
      Sleep(INFINITE);
    }
    return 0;
  }
  if (mode == "run-from") {
    if (!SetCurrentDirectoryW(wide(argument(2)).c_str())) {
      return 93;
    }
    const std::vector<std::string> tool_arguments(
        arguments.begin() + std::min<std::size_t>(4, arguments.size()), arguments.end());
    halvenor::platform::WindowsProcessRunner runner;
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
