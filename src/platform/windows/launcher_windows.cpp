#include <windows.h>
// After windows.h, which they build on.
#include <objbase.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "platform/windows/handle.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"

namespace halvenor::platform {
namespace {

std::string utf8_of(const std::filesystem::path& path) {
  return to_utf8(path.native());
}

// COM on the calling thread while the shell runs a verb, which it may hand to a shell extension
// (a COM object). A thread that has COM already keeps it as it is.
class ComOnThisThread {
 public:
  ComOnThisThread()
      : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComOnThisThread() {
    if (SUCCEEDED(result_)) {
      CoUninitialize();
    }
  }
  ComOnThisThread(const ComOnThisThread&) = delete;
  ComOnThisThread& operator=(const ComOnThisThread&) = delete;

 private:
  HRESULT result_;
};

}  // namespace

Result<void> WindowsLauncher::start_detached(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments) {
  const std::string name = utf8_of(program);
  const auto cannot_start = [&](const std::string& reason) {
    return Result<void>::failure("cannot start " + name + ": " + reason);
  };
  // A relative name would be looked up from whatever the working folder happens to be.
  if (!program.is_absolute()) {
    return cannot_start("not a full path");
  }
  // Asked first: CreateProcessW checks the working folder (the program's own) before the
  // program, and a missing folder would be reported as an invalid directory name.
  if (GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return cannot_start(win32_error_text(GetLastError()));
  }
  const auto command_line = command_line_for(name, arguments);
  if (!command_line) {
    return cannot_start(command_line.error());
  }
  // The program starts in its own folder rather than in the agent's working folder, which it
  // would otherwise keep in use for as long as it runs.
  const std::wstring folder = program.parent_path().native();

  // CREATE_BREAKAWAY_FROM_JOB: a job that the agent was started in (by a launcher, a scheduler)
  // may end its processes when the agent ends, and the program has to outlive the agent. A job
  // that does not allow it refuses the start with ERROR_ACCESS_DENIED; the program then starts
  // inside the job, the best that such a job permits.
  constexpr DWORD kFlags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION started{};
  const auto create = [&](DWORD flags) {
    std::wstring line = command_line.value();  // CreateProcessW may write into it
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // The application name is the file itself, so that Windows searches nowhere. No handle is
    // inherited: the agent's files, pipes and mutex stay its own.
    return CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                          folder.c_str(), &startup, &started) != FALSE;
  };
  bool created = create(kFlags | CREATE_BREAKAWAY_FROM_JOB);
  if (!created && GetLastError() == ERROR_ACCESS_DENIED) {
    created = create(kFlags);
  }
  if (!created) {
    return cannot_start(win32_error_text(GetLastError()));
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return Result<void>::success();
}

Result<void> WindowsLauncher::start_elevated(const std::filesystem::path& installer,
                                             const std::filesystem::path&) {
  const std::string name = utf8_of(installer);
  if (!installer.is_absolute()) {
    return Result<void>::failure("cannot start " + name + " as administrator: not a full path");
  }
  ComOnThisThread com;
  const std::wstring parameters = to_wide(SILENT_INSTALL_ARGUMENTS);
  SHELLEXECUTEINFOW execute{};
  execute.cbSize = sizeof execute;
  // NOASYNC: the start is over when the call returns, since the agent may end right after it.
  // FLAG_NO_UI: a failure is returned here, never shown in a message box.
  execute.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
  execute.lpVerb = L"runas";
  execute.lpFile = installer.c_str();
  execute.lpParameters = parameters.c_str();
  execute.nShow = SW_HIDE;
  if (!ShellExecuteExW(&execute)) {
    return Result<void>::failure("cannot start " + name +
                                 " as administrator: " + win32_error_text(GetLastError()));
  }
  Handle process(execute.hProcess);  // not waited for
  return Result<void>::success();
}

void WindowsLauncher::exit_now(int code) {
  // TerminateProcess rather than ExitProcess or _exit (which calls ExitProcess): ExitProcess
  // runs every DLL's detach code (Tcl's and Tk's among them) while the agent's other threads
  // may hold their locks, and the C runtime's exit runs the static destructors as well. This
  // ends every thread at once and leaves the rest to the system.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  // Not reached: the call ends this thread with the others.
  std::_Exit(code);
}

std::filesystem::path system_program_folder() {
  std::wstring folder(MAX_PATH + 1, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const UINT length = GetSystemDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length == 0) {
      break;
    }
    if (length < folder.size()) {
      folder.resize(length);
      return std::filesystem::path(folder);
    }
    folder.assign(length, L'\0');  // too small: the length needed, with the terminating NUL
  }
  return {};
}

}  // namespace halvenor::platform
