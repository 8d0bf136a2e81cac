#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/guarded.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/test_access.h"
#include "platform/secret_protector.h"

namespace halvenor {

class AgentConfig;

namespace tk {
class Interpreter;
}

// The settings windows and the stand-alone configuration tool. One window class serves two
// audiences: the child, who may change when the reminder comes and what it says (mode
// "reminder"), and the administrator, who may correct the backend address, the update source and
// the share credentials, and stop the agent (mode "admin"). Logs on "Reconfig".
namespace agent_reconfig {

// The file the stand-alone tool edits: ~/.halvenor/config.json when it exists; else the
// installation template config.ini.template in the application folder (HALVENOR_APP_DIR, or
// where the agent is installed) when that exists; else ~/.halvenor/config.json.
std::filesystem::path get_config_path();

// A configuration file as a record (a JSON object, keys in the order they were set): starts with
// backend_url, device_name and target_username, all "", and adds whatever the file holds, read as
// JSON when the name ends in ".json" and as key=value lines otherwise (a UTF-8 byte order mark at
// the start is skipped). Never fails: a file that cannot be read is logged and what was read
// before the failure stays; `failure`, when given, then receives why ("" when the file was read
// or is absent). The share password comes back in clear text.
Json load_config(const std::filesystem::path& path, platform::SecretProtector& secrets,
                 std::string* failure = nullptr);

// What a save of the configuration file came to.
struct SaveOutcome {
  bool saved = false;
  // Why the file could not be written: the system's own text.
  std::string failure;
  // A share password was given but could not be protected on this machine, so the file was
  // written without it (its clear text is never written).
  bool password_left_out = false;
};
SaveOutcome save_config_file(const std::filesystem::path& path, const Json& config,
                             platform::SecretProtector& secrets);

// Writes `config` as the JSON configuration file in the agent's file form, replacing the whole
// file through a temporary file and a rename. A share password is written only as its protected
// value; when it cannot be protected the key is left out. False, with the failure logged, when the
// file cannot be written.
bool save_config(const std::filesystem::path& path, const Json& config,
                 platform::SecretProtector& secrets);

// The computer's host name, or "自动检测" when it is empty or cannot be read.
std::string _get_hostname();

// One settings window, on a Tk root of its own made on the calling thread, where it runs wholly.
class ConfigWindow {
 public:
  static constexpr const char* MODE_REMINDER = "reminder";
  static constexpr const char* MODE_ADMIN = "admin";

  // Builds the whole window and shows nothing until run(). `config` is the running agent's
  // configuration (null in the stand-alone tool); a save writes its file and updates it in one
  // step under its file-write lock. Throws tk::TkError when no Tk root can be made (no display).
  ConfigWindow(std::filesystem::path config_path, platform::SecretProtector& secrets,
               AgentConfig* config = nullptr, std::string mode = MODE_ADMIN);
  ~ConfigWindow();
  ConfigWindow(const ConfigWindow&) = delete;
  ConfigWindow& operator=(const ConfigWindow&) = delete;

  // Shows the window and runs its events on this thread until it is destroyed. True only when a
  // save succeeded.
  bool run();

  const std::filesystem::path config_path;
  AgentConfig* const agent_config;
  const std::string mode;

 private:
  friend struct TestAccess<ConfigWindow>;

  void _build_ui();
  void _build_reminder_ui();
  void _build_admin_ui();
  void _build_device_card();
  // A text of the running configuration ("" with none attached); the same, or else the file's
  // value under `key` when it is empty.
  std::string _running(Guarded<std::string> AgentConfig::*field) const;
  std::string _running_else_file(Guarded<std::string> AgentConfig::*field, const char* key) const;
  // The row under the form: "退出 Agent" at the left in the administrator mode of a window
  // attached to the running agent, the save button at the right edge and "取消" beside it.
  void _build_buttons(const char* save_text, void (ConfigWindow::*on_save)());
  void _center();
  void _on_save_reminder();
  void _on_save();
  void _on_exit_agent();
  // Writes the administrator's four values into the configuration file, keeping its other keys.
  // Tells whether it dropped the file's device_id (the backend address changed).
  SaveOutcome _write_admin_values(const Json& values, bool& identity_dropped);
  // Puts the saved values into the running configuration; the caller holds its file-write lock.
  void _update_running(const Json& values, bool identity_dropped);
  void _show_info(const std::string& title, const std::string& message);
  void _show_error(const std::string& title, const std::string& message);
  void _show_warning(const std::string& title, const std::string& message);
  bool _ask_yes_no(const std::string& title, const std::string& message);
  std::string _variable(const char* name);
  void _set_variable(const char* name, const std::string& value);

  platform::SecretProtector& secrets_;
  logging::Logger logger_{"Reconfig"};
  // Where the administrator save writes: config_path itself when it is a JSON file; the user's
  // ~/.halvenor/config.json when the tool was opened on the key=value installation template, which
  // the agent never reads and the template reader could not read back.
  std::filesystem::path save_path_;
  // Why the configuration file could not be read when the window opened ("" when it was read or
  // is absent): the window says so, and a save asks before it replaces the file.
  std::string file_unreadable_;
  Json file_config;
  bool modified = false;
  // Tests only: runs inside a save, between its read of the file and its write.
  std::function<void()> between_read_and_write_;
  std::unique_ptr<tk::Interpreter> root;
};

// The stand-alone tool: opens the administrator settings on the calling thread, nothing attached.
// Prints where it works on standard output; when Tk cannot start (no display) it prints that and
// where to edit the file by hand instead. Returns whether a save succeeded.
bool main(platform::SecretProtector& secrets);

}  // namespace agent_reconfig
}  // namespace halvenor
