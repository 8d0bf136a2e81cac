#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace halvenor::platform {

// What the Windows installer is given: install without any window or message box.
inline constexpr char SILENT_INSTALL_ARGUMENTS[] = "/VERYSILENT /SUPPRESSMSGBOXES";

// Starts the programs of the installer hand-off, and ends the agent once it has handed over.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts `program` (a full path) with `arguments`, detached: without a console window, in a
  // session (Linux) or process group of its own, not waited for, and outliving this process.
  // It starts in its own folder, so that it does not hold on to the agent's working folder.
  // A failure with the system's reason when it could not be started; a relative path is
  // refused without trying.
  virtual Result<void> start_detached(const std::filesystem::path& program,
                                      const std::vector<std::string>& arguments) = 0;
  // Starts the installer elevated, as administrator, without a window and without waiting for
  // it. Windows: the shell's "runas" verb (the elevation prompt) with SILENT_INSTALL_ARGUMENTS;
  // `elevator` is not used. Linux: `{elevator} /usr/bin/apt-get install --yes --reinstall
  // {installer}` (the installer is the release's .deb; `elevator` is pkexec's full path), detached
  // as start_detached does, except that the elevator keeps a parent for as long as it runs (a
  // small copy of this process that only waits for it): pkexec refuses to serve a program whose
  // parent is gone. A failure with the system's reason when it could not be started. On Windows
  // a refused prompt is such a failure too (the shell's call returns only after the prompt);
  // pkexec asks only after the start, and its refusal is not seen here.
  virtual Result<void> start_elevated(const std::filesystem::path& installer,
                                      const std::filesystem::path& elevator) = 0;
  // Ends this process at once with `code`: no destructors, no exit handlers, no flushing of
  // anything but what the caller flushed; the system releases what the process held.
  [[noreturn]] virtual void exit_now(int code) = 0;
};

// The system's own folder of programs: C:\Windows\System32 (wherever Windows lies) on Windows,
// "/usr/bin" elsewhere. Empty in the unlikely case that Windows does not say.
std::filesystem::path system_program_folder();

}  // namespace halvenor::platform
