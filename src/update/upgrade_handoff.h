#pragma once

// The hand-off to a newer installer. The agent copies the installer into the temporary folder,
// keeps config.json as config.json.old, starts a small script and ends at once. The script,
// running on after the agent has gone, starts the installer elevated and silent and 30 seconds
// later writes "upgraded.flag", which the next agent reports.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/launcher.h"

namespace halvenor {

// The script's waits: before the installer starts, and after it until the flag is written.
struct HandOffWaits {
  std::chrono::milliseconds before_install{2000};
  std::chrono::milliseconds before_flag{30000};
};

// Where the hand-off puts and finds things.
struct HandOffPlaces {
  // Where the installer copy and the script go: TEMP, or C:\Temp when it is not set (on Linux
  // TMPDIR, or /tmp).
  std::filesystem::path temp_dir;
  // Where config.json.old and upgraded.flag go: ".halvenor" in the home folder, whatever
  // HALVENOR_CONFIG_DIR says for the rest of the agent.
  std::filesystem::path config_dir;
  // Where wscript.exe is looked for (Windows).
  std::filesystem::path system_folder;
  // Linux: the program that starts the installer elevated.
  std::filesystem::path elevator;
  // The agent's own executable: the script's stand-in when wscript.exe is missing.
  std::filesystem::path own_executable;
  // The script's waits (tests shorten them).
  HandOffWaits waits;

  static HandOffPlaces of_this_system();
};

// The installer's file name in a location (a URL or a path): what follows its last "/" or "\".
std::string upgrade_file_name(const std::string& location);

// The script's name in the temporary folder.
std::string upgrade_script_name();

// The script's bytes for an installer path and the configuration folder. Windows: the seven
// VBScript lines with CR LF, in the ANSI code page. Linux: the same steps as a POSIX shell
// script. A failure when the path holds a character the script cannot carry (a double quote, a
// control character, one the code page lacks).
Result<std::string> upgrade_script(const std::string& installer_path,
                                   const std::filesystem::path& config_dir,
                                   const std::filesystem::path& elevator,
                                   const HandOffWaits& waits = {});

// The two scripts as UTF-8 text, on either system: the VBScript (CR LF line ends, backslashes of
// the configuration folder doubled) and the shell script (installer started through `elevator`).
// Neither checks what it is given; upgrade_script does.
std::string vbscript_upgrade_script(const std::string& installer_path,
                                    const std::string& config_dir, const HandOffWaits& waits = {});
std::string shell_upgrade_script(const std::string& installer_path, const std::string& config_dir,
                                 const std::string& elevator, const HandOffWaits& waits = {});

// What the hand-off uses beyond the places.
struct HandOffServices {
  platform::Launcher& launcher;
  // Shows the desktop notification; false when it could not be shown.
  std::function<bool(const std::string& title, const std::string& text, int display_seconds)>
      notify;
};

// Hands over to the installer at `installer_path` and ends the process with exit code 0. Returns
// only when the hand-off failed (logged); the agent then goes on running.
void _run_upgrade(const std::string& installer_path, HandOffServices& services,
                  const HandOffPlaces& places);

// The option that makes the agent's executable stand in for the script:
//   --finish-upgrade INSTALLER CONFIG_DIR [BEFORE_INSTALL_MS BEFORE_FLAG_MS]
inline constexpr char FINISH_UPGRADE_OPTION[] = "--finish-upgrade";
// Runs the stand-in for `arguments` (the option's own first): waits, starts the installer
// elevated, waits, writes the flag. The exit code: 0, 1 when a step failed, 2 for a bad command
// line.
int finish_upgrade(const std::vector<std::string>& arguments, platform::Launcher& launcher,
                   const std::filesystem::path& elevator);

}  // namespace halvenor
