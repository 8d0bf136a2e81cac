#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <sstream>
#include <utility>

#include "base/text.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"

namespace halvenor::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string format_seconds(double seconds) {
  std::ostringstream text;
  text << seconds;  // 5 -> "5", 0.5 -> "0.5"
  return text.str();
}

// Milliseconds to wait for, rounded up so that a wake-up never comes early; at most an hour per
// wait, the caller waits again.
DWORD wait_milliseconds(Clock::time_point deadline) {
  const auto remaining = deadline - Clock::now();
  if (remaining <= Clock::duration::zero()) {
    return 0;
  }
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<DWORD>(std::min<long long>(milliseconds, 60LL * 60 * 1000));
}

void append_argument(std::wstring& line, std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  // Backslashes are literal except in front of a quote, where each pair stands for one; so the
  // ones before a quote, and before the closing quote, are doubled.
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// The pipe the child writes its output to. A named pipe rather than an anonymous one, because
// only a named pipe can be read with overlapped I/O: the reader then waits for output and for
// the end of the child at once, and gives up on the pipe when the child is gone even if a
// grandchild still holds it open.
DWORD create_output_pipe(Handle& read_end, Handle& write_end) {
  static std::atomic<unsigned long> counter{0};
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::wstring name =
        L"\\\\.\\pipe\\halvenor-output-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
        std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
    // FIRST_PIPE_INSTANCE and a single instance: no one else can serve or join this name.
    read_end.reset(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536,
        0, nullptr));
    if (!read_end) {
      error = GetLastError();
      if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
        continue;  // the name is taken
      }
      return error;
    }
    // Inheritable, since the child gets it; the list of handles to inherit keeps it from
    // children that other threads start meanwhile.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    write_end.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!write_end) {
      error = GetLastError();
      read_end.reset();
      return error;
    }
    return ERROR_SUCCESS;
  }
  return error;
}

DWORD open_null_device(Handle& handle, DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  handle.reset(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return handle ? ERROR_SUCCESS : GetLastError();
}

// The handles a child inherits, and no others, whatever else is inheritable in this process.
class InheritedHandles {
 public:
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = GetLastError();
      return;
    }
    initialised_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      error_ = GetLastError();
    }
  }
  ~InheritedHandles() {
    if (initialised_) {
      DeleteProcThreadAttributeList(list());
    }
  }
  DWORD error() const { return error_; }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<HANDLE> handles_;  // the list points into this
  std::vector<unsigned char> storage_;
  bool initialised_ = false;
  DWORD error_ = ERROR_SUCCESS;
};

// Collects what arrives on the read end of the output pipe through overlapped reads. A read in
// flight is cancelled and waited for before the buffer it writes to goes away.
class OutputReader {
 public:
  explicit OutputReader(HANDLE pipe)
      : pipe_(pipe), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    overlapped_.hEvent = event_.get();
  }
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader() { stop(); }

  bool ready() const { return static_cast<bool>(event_); }
  HANDLE event() const { return event_.get(); }
  bool pending() const { return pending_; }

  // Takes whatever is in the pipe until a read has to wait or the pipe is closed.
  void read_available() {
    while (open_ && !pending_) {
      ResetEvent(event_.get());
      if (ReadFile(pipe_, buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr,
                   &overlapped_)) {
        collect(false);  // finished at once
        continue;
      }
      if (GetLastError() == ERROR_IO_PENDING) {
        pending_ = true;
        return;
      }
      // ERROR_BROKEN_PIPE: every writer is gone. Any other error: nothing more to be had.
      open_ = false;
    }
  }

  // Finishes the read in flight; false when it is still waiting for data (and `wait` is false).
  bool collect(bool wait) {
    DWORD count = 0;
    if (GetOverlappedResult(pipe_, &overlapped_, &count, wait ? TRUE : FALSE)) {
      pending_ = false;  // first: the read is over even if keeping its bytes fails
      output_.append(buffer_.data(), count);
      return true;
    }
    if (GetLastError() == ERROR_IO_INCOMPLETE) {
      return false;
    }
    pending_ = false;
    open_ = false;  // the pipe broke, or the read was cancelled
    return true;
  }

  // Gives up on the pipe, keeping what arrived up to now.
  void stop() {
    if (pending_) {
      CancelIoEx(pipe_, &overlapped_);
      collect(true);
    }
    open_ = false;
  }

  std::string take() { return std::move(output_); }

 private:
  HANDLE pipe_;
  Handle event_;
  OVERLAPPED overlapped_{};
  std::string buffer_ = std::string(65536, '\0');
  std::string output_;
  bool pending_ = false;
  bool open_ = true;
};

// The system folder (System32 of a 64-bit program) as UTF-8.
Result<std::string> system_folder() {
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) {
    return Result<std::string>::failure("the system folder is unknown: " +
                                        win32_error_text(GetLastError()));
  }
  return Result<std::string>::success(to_utf8(std::wstring_view(folder, length)));
}

}  // namespace

std::string system_program_path(const std::string& program, const std::string& system_folder) {
  if (program.find_first_of("\\/:") != std::string::npos) {
    return program;
  }
  // The tools that do not sit in the system folder itself.
  struct Tool {
    std::string_view name;
    std::string_view path;
  };
  static constexpr Tool kTools[] = {
      {"wmic", "wbem\\wmic.exe"},
      {"powershell", "WindowsPowerShell\\v1.0\\powershell.exe"},
  };
  const std::string lower = to_lower_ascii(program);
  const std::string_view stem =
      lower.ends_with(".exe") ? std::string_view(lower).substr(0, lower.size() - 4) : lower;
  std::string file;
  for (const Tool& tool : kTools) {
    if (stem == tool.name) {
      file = tool.path;
    }
  }
  if (file.empty()) {
    // Windows' own rule: ".exe" is added to a name without an extension.
    file = program.find('.') == std::string::npos ? program + ".exe" : program;
  }
  std::string path = system_folder;
  if (!path.empty() && path.back() != '\\') {
    path += '\\';
  }
  return path + file;
}

Result<std::wstring> command_line_for(const std::string& program,
                                      const std::vector<std::string>& arguments) {
  using R = Result<std::wstring>;
  const auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  if (program.empty()) {
    return R::failure("no program given");
  }
  if (has_nul(program) || std::any_of(arguments.begin(), arguments.end(), has_nul)) {
    return R::failure("a command line cannot carry a NUL character");
  }
  // The program name follows other rules: Windows reads it up to the next quote or blank, with
  // no escapes, and file names cannot hold quotes anyway.
  if (program.find('"') != std::string::npos) {
    return R::failure("a program name cannot hold a quote");
  }
  std::wstring line;
  const std::wstring wide_program = to_wide(program);
  if (wide_program.find_first_of(L" \t") != std::wstring::npos) {
    line = L"\"" + wide_program + L"\"";
  } else {
    line = wide_program;
  }
  for (const std::string& argument : arguments) {
    line += L' ';
    append_argument(line, to_wide(argument));
  }
  return R::success(std::move(line));
}

Result<ProcessOutput> WindowsProcessRunner::run(const std::string& program,
                                                const std::vector<std::string>& arguments,
                                                double timeout_seconds) {
  using R = Result<ProcessOutput>;
  // The program as the caller named it, and the file it stands for when that is another name.
  std::string named = "'" + program + "'";
  auto cannot_run = [&](const std::string& reason) {
    return R::failure("cannot run " + named + ": " + reason);
  };
  if (!(timeout_seconds > 0)) {
    timeout_seconds = 0;  // also catches NaN
  }
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         std::min(timeout_seconds, 100.0 * 365 * 24 * 3600)));

  if (program.empty()) {
    return cannot_run("no program given");
  }
  const auto folder = system_folder();
  if (!folder) {
    return cannot_run(folder.error());
  }
  const std::string path = system_program_path(program, folder.value());
  if (path != program) {
    named += " (" + path + ")";
  }
  auto command_line = command_line_for(path, arguments);
  if (!command_line) {
    return cannot_run(command_line.error());
  }
  std::wstring line = std::move(command_line).value();  // CreateProcessW may write into it
  const std::wstring application = to_wide(path);

  Handle read_end;
  Handle write_end;
  Handle input;
  Handle errors;
  if (DWORD error = create_output_pipe(read_end, write_end); error != ERROR_SUCCESS) {
    return cannot_run(win32_error_text(error));
  }
  // Standard input is empty and error output discarded: nothing may wait for a keyboard, and
  // nothing reads the errors.
  if (DWORD error = open_null_device(input, GENERIC_READ); error != ERROR_SUCCESS) {
    return cannot_run(win32_error_text(error));
  }
  if (DWORD error = open_null_device(errors, GENERIC_WRITE); error != ERROR_SUCCESS) {
    return cannot_run(win32_error_text(error));
  }
  InheritedHandles inherited({input.get(), write_end.get(), errors.get()});
  if (inherited.error() != ERROR_SUCCESS) {
    return cannot_run(win32_error_text(inherited.error()));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = write_end.get();
  startup.StartupInfo.hStdError = errors.get();
  startup.lpAttributeList = inherited.list();
  PROCESS_INFORMATION started{};
  // The application name is the file itself, so that Windows searches nowhere. Suspended until
  // it is in its job.
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                      nullptr, &startup.StartupInfo, &started)) {
    return cannot_run(win32_error_text(GetLastError()));
  }
  Handle process(started.hProcess);
  Handle thread(started.hThread);
  write_end.reset();
  input.reset();
  errors.reset();

  // Where jobs cannot nest (before Windows 8, inside a job that forbids it) the time-out ends
  // the program alone.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (job && !AssignProcessToJobObject(job.get(), process.get())) {
    job.reset();
  }
  ResumeThread(thread.get());
  thread.reset();

  OutputReader reader(read_end.get());
  if (!reader.ready()) {
    const DWORD error = GetLastError();
    TerminateProcess(process.get(), 1);
    return cannot_run(win32_error_text(error));
  }
  bool exited = false;
  DWORD wait_error = ERROR_SUCCESS;
  for (;;) {
    reader.read_available();
    const DWORD timeout = wait_milliseconds(deadline);
    const HANDLE waited[2] = {process.get(), reader.event()};
    // The process comes first, so that its end is seen even while output keeps arriving.
    const DWORD woke = WaitForMultipleObjects(reader.pending() ? 2 : 1, waited, FALSE, timeout);
    if (woke == WAIT_OBJECT_0) {
      exited = true;
      break;
    }
    if (woke == WAIT_OBJECT_0 + 1) {
      reader.collect(false);
      continue;
    }
    if (woke == WAIT_TIMEOUT) {
      if (timeout == 0) {
        break;
      }
      continue;
    }
    wait_error = GetLastError();
    break;
  }

  if (!exited) {
    if (job) {
      TerminateJobObject(job.get(), 1);
    } else {
      TerminateProcess(process.get(), 1);
    }
    WaitForSingleObject(process.get(), 10000);
    reader.stop();
    if (wait_error != ERROR_SUCCESS) {
      return R::failure("waiting for '" + program + "' failed: " + win32_error_text(wait_error));
    }
    return R::failure("'" + program + "' timed out after " + format_seconds(timeout_seconds) +
                      " seconds");
  }

  // Whatever the program wrote before it ended is in the pipe already. Something it left running
  // may hold the pipe open, so this takes what is there and does not wait for more.
  reader.read_available();
  while (reader.pending() && reader.collect(false)) {
    reader.read_available();
  }
  reader.stop();

  DWORD exit_code = 0;
  GetExitCodeProcess(process.get(), &exit_code);
  return R::success(ProcessOutput{ansi_to_utf8(reader.take()), static_cast<int>(exit_code)});
}

}  // namespace halvenor::platform
