/*
 * Leaves a detached process behind that installs a newer version once the agent has ended.
 * _run_upgrade copies the installer and config.json, has upgrade_script check the paths and build
 * the script text, writes that text to the temporary folder, starts it and exits. When wscript.exe
 * is absent, finish_upgrade carries out the same steps inside a second run of the agent's
 * executable. Both routes use the same order of waits, start and flag, so a change to one step has
 * to be made in the VBScript, the shell script and finish_upgrade alike.
 */
#include "update/upgrade_handoff.h"

#include <charconv>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/logging.h"
#include "base/text.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace halvenor {
namespace {

const logging::Logger& tray_log() {
  static const logging::Logger logger("Tray");
  return logger;
}

constexpr char kFlagName[] = "upgraded.flag";

// A path the script can carry inside its quotes: no double quote (it would end the VBScript
// text) and no control character (a line end would start a line of its own).
Result<void> fits_in_script(const std::string& text, const char* what) {
  for (const char c : text) {
    // Plain char may be signed: without the cast, UTF-8 bytes from 0x80 up would be negative,
    // count as below 0x20, and have every path with non-ASCII letters refused.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || byte < 0x20 || byte == 0x7F) {
      return Result<void>::failure(std::string("the ") + what + " " + quoted_literal(text) +
                                   " holds a character the upgrade script cannot carry");
    }
  }
  return Result<void>::success();
}

// "C:\Users\kid" becomes "C:\\Users\\kid". VBScript has no backslash escapes, so the doubled ones
// reach the file system, where Windows takes a run of separators inside a path as one.
std::string doubled_backslashes(const std::string& text) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\\') {
      out += '\\';
    }
  }
  return out;
}

// A text in single quotes for the POSIX shell: a quote inside ends the quoting, is given
// escaped and starts it again.
std::string shell_quoted(const std::string& text) {
  // The text it's comes out as 'it'\''s'. Nothing else needs escaping, since the shell takes "$",
  // backslashes and spaces literally between single quotes.
  std::string out = "'";
  for (const char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

Result<void> write_bytes(const std::filesystem::path& file, const std::string& bytes) {
  // Binary mode keeps Windows from turning the script's CR LF into CR CR LF; truncation replaces
  // what an earlier upgrade left under the same name.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) {
    return Result<void>::failure("cannot create " + path_to_utf8(file));
  }
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing comes before the check because buffered bytes may reach the disk only now. A full disk
  // then shows as a failed stream, and an error from the write above is still set too.
  out.close();
  if (!out) {
    return Result<void>::failure("cannot write " + path_to_utf8(file));
  }
  return Result<void>::success();
}

std::optional<std::chrono::milliseconds> milliseconds_of(const std::string& text) {
  unsigned long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // The whole text must be digits: "2000" passes, while "2s" stops before the end, "-5" does not
  // parse and a number beyond 64 bits reports an error. 3600000 ms, one hour, is the largest value
  // accepted.
  if (text.empty() || error != std::errc() || stop != end || value > 3600000) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(value);
}

// Milliseconds as the shell's sleep takes them: "2", "0.25".
std::string seconds_text(std::chrono::milliseconds wait) {
  const long long whole = wait.count() / 1000;
  const long long rest = wait.count() % 1000;
  // Whole seconds are written without a fraction because POSIX promises only those for sleep;
  // fractions rely on an extension that GNU sleep has.
  if (rest == 0) {
    return std::to_string(whole);
  }
  // Adding 1000 keeps the leading zeros: 2050 ms leaves a rest of 50, "1050" loses its first digit
  // to give "050", and trimming gives "2.05". The rest is not zero here, so the trimming loop
  // stops before the text is empty.
  std::string fraction = std::to_string(1000 + rest).substr(1);
  while (fraction.back() == '0') {
    fraction.pop_back();
  }
  return std::to_string(whole) + "." + fraction;
}

}  // namespace

std::string upgrade_file_name(const std::string& location) {
  // A location without a separator is returned whole, and one that ends in a separator gives an
  // empty name.
  const std::size_t cut = location.find_last_of("/\\");
  return cut == std::string::npos ? location : location.substr(cut + 1);
}

HandOffPlaces HandOffPlaces::of_this_system() {
  HandOffPlaces places;
#ifdef _WIN32
  // A variable that is set but empty counts as unset; an empty folder would make the script's path
  // relative to the working directory.
  const std::optional<std::string> temp = platform::get_env("TEMP");
  places.temp_dir = path_from_utf8(temp && !temp->empty() ? *temp : std::string("C:\\Temp"));
#else
  const std::optional<std::string> temp = platform::get_env("TMPDIR");
  places.temp_dir = path_from_utf8(temp && !temp->empty() ? *temp : std::string("/tmp"));
#endif
  places.config_dir = platform::home_directory() / ".halvenor";
  places.system_folder = platform::system_program_folder();
  places.elevator = "/usr/bin/pkexec";
  places.own_executable = platform::executable_path();
  return places;
}

std::string upgrade_script_name() {
#ifdef _WIN32
  return "halvenor_upgrade.vbs";
#else
  return "halvenor_upgrade.sh";
#endif
}

std::string vbscript_upgrade_script(const std::string& installer_path,
                                    const std::string& config_dir, const HandOffWaits& waits) {
  // Chr(34) puts double quotes around the path at run time, so spaces do not split it. "runas"
  // requests elevation and the final 0 hides the window. ShellExecute does not wait for the
  // installation, so the second sleep counts from the installer's start.
  return "Set shell = CreateObject(\"Shell.Application\")\r\n"
         "WScript.Sleep " +
         std::to_string(waits.before_install.count()) +
         "\r\n"
         "shell.ShellExecute Chr(34) & \"" +
         installer_path + "\" & Chr(34), \"" + platform::SILENT_INSTALL_ARGUMENTS +
         "\", \"\", \"runas\", 0\r\n"
         "WScript.Sleep " +
         std::to_string(waits.before_flag.count()) +
         "\r\n"
         "Set fso = CreateObject(\"Scripting.FileSystemObject\")\r\n"
         "flag = \"" +
         doubled_backslashes(config_dir) + "\\" + kFlagName +
         "\"\r\n"
         "fso.CreateTextFile(flag).Write(\"done\")\r\n";
}

// pkexec refuses to work for a process whose parent has gone, and the script ends 30 seconds after
// starting it, perhaps while the password prompt is still open. So pkexec runs in a subshell of
// its own that waits for it (the ": " after it keeps the shell from replacing itself with pkexec),
// and the script goes on without waiting, as the Windows script does.
std::string shell_upgrade_script(const std::string& installer_path, const std::string& config_dir,
                                 const std::string& elevator, const HandOffWaits& waits) {
  // The installer path needs a "/" in it, or apt-get would look for a package of that name.
  // --reinstall lets the same version be installed again, and printf writes "done" without a line
  // end, as the VBScript does.
  return "#!/bin/sh\n"
         "# Written by the Halvenor agent: installs its update after the agent has ended.\n"
         "sleep " +
         seconds_text(waits.before_install) + "\n(" + shell_quoted(elevator) +
         " /usr/bin/apt-get install --yes --reinstall " + shell_quoted(installer_path) +
         "; :) &\n"
         "sleep " +
         seconds_text(waits.before_flag) +
         "\n"
         "printf done > " +
         shell_quoted(config_dir + "/" + kFlagName) + "\n";
}

Result<std::string> upgrade_script(const std::string& installer_path,
                                   const std::filesystem::path& config_dir,
                                   const std::filesystem::path& elevator,
                                   const HandOffWaits& waits) {
  const std::string folder = path_to_utf8(config_dir);
  // Both paths are checked before any text is built, because the builders insert them as they are.
  if (Result<void> fits = fits_in_script(installer_path, "installer path"); !fits) {
    return Result<std::string>::failure(fits.error());
  }
  if (Result<void> fits = fits_in_script(folder, "configuration folder"); !fits) {
    return Result<std::string>::failure(fits.error());
  }
#ifdef _WIN32
  (void)elevator;
  // Windows Script Host reads a script without a UTF-16 mark in the ANSI code page; UTF-8 bytes
  // would garble non-ASCII letters in a path.
  return platform::utf8_to_ansi_code_page(vbscript_upgrade_script(installer_path, folder, waits));
#else
  return Result<std::string>::success(
      shell_upgrade_script(installer_path, folder, path_to_utf8(elevator), waits));
#endif
}

void _run_upgrade(const std::string& installer_path, HandOffServices& services,
                  const HandOffPlaces& places) {
  // The copy in the temporary folder is what runs: a share may be gone by the time the script
  // starts the installer.
  std::string run_path = installer_path;
  const std::filesystem::path local_copy =
      places.temp_dir / path_from_utf8(upgrade_file_name(installer_path));
  if (Result<void> copied =
          platform::copy_file_with_times(path_from_utf8(installer_path), local_copy);
      copied) {
    run_path = path_to_utf8(local_copy);
    tray_log().info("Copied installer to " + run_path);
  } else {
    // A failed copy does not stop the upgrade: run_path still names the original location, and the
    // script starts the installer from there.
    tray_log().error("Failed to copy installer to local temp: " + copied.error());
  }

  const std::filesystem::path config = places.config_dir / "config.json";
  if (platform::file_may_exist(config)) {
    // A failed backup is only a warning, and the upgrade goes on without a fresh config.json.old.
    if (Result<void> kept =
            platform::copy_file_with_times(config, places.config_dir / "config.json.old");
        kept) {
      tray_log().info("Saved config.json → config.json.old for upgrade merge");
    } else {
      tray_log().warning("Failed to backup config: " + kept.error());
    }
  }

  // The function may be empty, and calling an empty std::function throws. The pause follows only a
  // notification that was shown, giving it a moment before the process ends.
  if (services.notify && services.notify("Halvenor", "正在安装更新，请稍候...", 3)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  const std::filesystem::path script = places.temp_dir / upgrade_script_name();
  // Failures of building, writing and starting meet in one result, so a single check below decides
  // between staying alive and exiting.
  Result<void> launched = [&]() -> Result<void> {
    Result<std::string> text =
        upgrade_script(run_path, places.config_dir, places.elevator, places.waits);
    if (!text) {
      return Result<void>::failure(text.error());
    }
    if (Result<void> written = write_bytes(script, text.value()); !written) {
      return written;
    }
#ifdef _WIN32
    const std::filesystem::path host = places.system_folder / "wscript.exe";
    std::error_code error;
    // With the error code, a folder that cannot be examined does not throw but counts as a missing
    // wscript.exe.
    if (std::filesystem::is_regular_file(host, error)) {
      return services.launcher.start_detached(host, {path_to_utf8(script)});
    }
    // VBScript is an optional part of Windows and may be gone: the agent's own executable then
    // does what the script would.
    tray_log().warning("wscript.exe is not in " + path_to_utf8(places.system_folder) +
                       "; the agent itself finishes the upgrade");
    // The order must match the positions finish_upgrade reads: option, installer, configuration
    // folder, then the two waits in milliseconds, "2000" and "30000" by default.
    return services.launcher.start_detached(
        places.own_executable, {FINISH_UPGRADE_OPTION, run_path, path_to_utf8(places.config_dir),
                                std::to_string(places.waits.before_install.count()),
                                std::to_string(places.waits.before_flag.count())});
#else
    // Handing the file to the shell as an argument means it needs no execute permission.
    return services.launcher.start_detached("/bin/sh", {path_to_utf8(script)});
#endif
  }();
  if (!launched) {
    tray_log().error("Upgrade failed: " + launched.error());
    return;
  }
  tray_log().info("Upgrade launched from " + run_path);
  // Reached only after a successful start. The script's first wait gives this process time to end
  // before the installer runs.
  services.launcher.exit_now(0);
}

int finish_upgrade(const std::vector<std::string>& arguments, platform::Launcher& launcher,
                   const std::filesystem::path& elevator) {
  const logging::Logger log("Upgrade");
  HandOffWaits waits;
  const bool waits_given = arguments.size() == 5;
  // Both waits or neither: four arguments are refused. The size is tested first, so an empty list
  // is never indexed.
  if ((arguments.size() != 3 && !waits_given) || arguments[0] != FINISH_UPGRADE_OPTION) {
    log.error(std::string("usage: ") + FINISH_UPGRADE_OPTION +
              " INSTALLER CONFIG_DIR [BEFORE_INSTALL_MS BEFORE_FLAG_MS]");
    return 2;
  }
  if (waits_given) {
    const auto before_install = milliseconds_of(arguments[3]);
    const auto before_flag = milliseconds_of(arguments[4]);
    // Both waits are checked before anything starts, so a bad command line has no effect beyond
    // its log line.
    if (!before_install || !before_flag) {
      log.error("the waits are not whole milliseconds up to an hour: " + log_excerpt(arguments[3]) +
                " " + log_excerpt(arguments[4]));
      return 2;
    }
    waits = {*before_install, *before_flag};
  }
  std::this_thread::sleep_for(waits.before_install);
  // Like the script, the flag follows whatever the start of the installer did: it says that the
  // hand-off happened, not that the installation finished.
  int exit_code = 0;
  if (Result<void> started = launcher.start_elevated(path_from_utf8(arguments[1]), elevator);
      !started) {
    log.error("The installer could not be started: " + started.error());
    exit_code = 1;
  }
  std::this_thread::sleep_for(waits.before_flag);
  // The folder is not created here; if it is missing, the flag fails and the exit code is 1 even
  // when the installer started.
  if (Result<void> flagged = write_bytes(path_from_utf8(arguments[2]) / kFlagName, "done");
      !flagged) {
    log.error("The upgrade flag could not be written: " + flagged.error());
    exit_code = 1;
  }
  return exit_code;
}

}  // namespace halvenor
