#include "ui/agent_reconfig.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.h"
#include "config/agent_config.h"
#include "config/agent_crypto.h"
#include "config/agent_rules.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process_end.h"
#include "ui/agent_theme.h"
#include "ui/tk/tk_interpreter.h"

namespace halvenor::agent_reconfig {
namespace {

constexpr const char* kConfigFileName = "config.json";
constexpr const char* kTemplateFileName = "config.ini.template";
constexpr const char* kCacheFileName = "policy_cache.json";

constexpr const char* kHintColor = "#9CA3AF";
constexpr const char* kCardTextColor = "#4B5563";
constexpr const char* kHintFont = "Arial 8";

// The Tk variables behind the fields. Each window has an interpreter of its own, so the global
// names never meet another window's.
constexpr const char* kRemindVar = "remind_var";
constexpr const char* kRemindMsgVar = "remind_msg_var";
constexpr const char* kBackendUrlVar = "backend_url_var";
constexpr const char* kUpdateSourceVar = "update_source_var";
constexpr const char* kNasUserVar = "nas_user_var";
constexpr const char* kNasPwdVar = "nas_pwd_var";

constexpr int kReminderWidth = 400;
constexpr int kReminderHeight = 220;
constexpr int kAdminWidth = 520;
constexpr int kAdminHeight = 420;

const logging::Logger& reconfig_log() {
  static const logging::Logger logger("Reconfig");
  return logger;
}

std::filesystem::path user_config_path() {
  return platform::home_directory() / ".halvenor" / kConfigFileName;
}

bool exists_quietly(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// A record value as a field shows it: a text as it is, nothing as "", anything else in its JSON
// form (a hand-edited file may hold a number where a text belongs).
std::string text_of(const Json* value) {
  if (value == nullptr || value->is_null()) {
    return "";
  }
  if (value->is_string()) {
    return value->get<std::string>();
  }
  return to_json_text(*value, JsonStyle::detail());
}

const Json* find_key(const Json& record, const char* key) {
  const auto found = record.find(key);
  return found == record.end() ? nullptr : &*found;
}

// The first `count` characters of a UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    next_code_point(text, pos);
  }
  return text.substr(0, pos);
}

// A JSON object file, read whole: nothing when the file is absent, an error when it cannot be
// read or holds something else.
Result<std::optional<Json>> read_object_file(const std::filesystem::path& path) {
  if (!platform::file_may_exist(path)) {
    return Result<std::optional<Json>>::success(std::nullopt);
  }
  Result<std::string> bytes = platform::read_regular_file(path, platform::kMaxOwnFileBytes);
  if (!bytes) {
    return Result<std::optional<Json>>::failure(bytes.error());
  }
  Result<Json> parsed = parse_json_text(without_utf8_bom(bytes.value()));
  if (!parsed) {
    return Result<std::optional<Json>>::failure(parsed.error());
  }
  if (!parsed.value().is_object()) {
    return Result<std::optional<Json>>::failure(path_to_utf8(path.filename()) +
                                                " does not hold a JSON object");
  }
  return Result<std::optional<Json>>::success(std::move(parsed).value());
}

// A failure of a save: `shown` is what the window says (Chinese, naming the field or the file),
// what() the technical reason for the log.
class SaveFailure : public std::runtime_error {
 public:
  SaveFailure(std::string message, const std::string& reason)
      : std::runtime_error(reason), shown(std::move(message)) {}
  const std::string shown;
};

// The spinbox's text as a whole number, the way Tk's integer variables read it: a whole number,
// or a real number cut toward zero. Anything else is refused with the text that was found.
std::int64_t spinbox_number(const std::string& text) {
  if (const auto whole = to_whole_number(Json(text))) {
    return *whole;
  }
  const std::string trimmed(trim(text));
  if (!trimmed.empty()) {
    char* end = nullptr;
    const double real = std::strtod(trimmed.c_str(), &end);
    if (end == trimmed.c_str() + trimmed.size() && std::isfinite(real) && std::abs(real) < 9.0e18) {
      return static_cast<std::int64_t>(std::trunc(real));
    }
  }
  throw SaveFailure("“提前提醒（分钟）”必须是一个整数，例如 5。",
                    "expected integer but got " + quoted_literal(text, 40));
}

// Rounded down, as the window's position is (the screen may be smaller than the window).
int half_of(int value) {
  return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

// The backend address as the agent's requests expect it: the scheme, a host, and no "/" at the
// end (each request adds its own path). Nothing when it is not an http:// or https:// address.
std::optional<std::string> backend_address(std::string_view typed) {
  std::string_view rest;
  for (const std::string_view scheme :
       {std::string_view("http://"), std::string_view("https://")}) {
    if (typed.starts_with(scheme)) {
      rest = typed.substr(scheme.size());
      while (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
      }
      if (rest.empty() || rest.front() == '/' ||
          rest.find_first_of(" \t") != std::string_view::npos) {
        return std::nullopt;
      }
      return std::string(scheme) + std::string(rest);
    }
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path get_config_path() {
  const std::filesystem::path user_path = user_config_path();
  if (exists_quietly(user_path)) {
    return user_path;
  }
  const std::optional<std::string> configured = platform::get_env("HALVENOR_APP_DIR");
  const std::filesystem::path app_dir =
      configured ? path_from_utf8(*configured) : platform::default_application_directory();
  if (const std::filesystem::path template_path = app_dir / kTemplateFileName;
      exists_quietly(template_path)) {
    return template_path;
  }
  return user_path;
}

Json load_config(const std::filesystem::path& path, platform::SecretProtector& secrets,
                 std::string* failure) {
  Json record = {{"backend_url", ""}, {"device_name", ""}, {"target_username", ""}};
  if (!platform::file_may_exist(path)) {
    return record;
  }
  try {
    Result<std::string> bytes = platform::read_regular_file(path, platform::kMaxOwnFileBytes);
    if (!bytes) {
      throw std::runtime_error(bytes.error());
    }
    const std::string_view text = without_utf8_bom(bytes.value());
    if (path.extension() == ".json") {
      Result<Json> parsed = parse_json_text(text);
      if (!parsed) {
        throw std::runtime_error(parsed.error());
      }
      if (!parsed.value().is_object()) {
        throw std::runtime_error("the file does not hold a JSON object");
      }
      for (const auto& [key, value] : parsed.value().items()) {
        record[key] = value;
      }
    } else {
      std::size_t start = 0;
      while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
          end = text.size();
        }
        const std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || line.front() == '[') {
          continue;
        }
        record[std::string(trim(line.substr(0, equals)))] =
            std::string(trim(line.substr(equals + 1)));
      }
    }
  } catch (const std::exception& e) {
    reconfig_log().warning(std::string("Failed to load config: ") + e.what());
    if (failure != nullptr) {
      *failure = e.what();
    }
  }
  if (const auto password = record.find("nas_password"); password != record.end()) {
    // A value that is not a text cannot be a stored password.
    *password = password->is_string() ? decrypt(secrets, password->get<std::string>()) : "";
  }
  return record;
}

bool save_config(const std::filesystem::path& path, const Json& config,
                 platform::SecretProtector& secrets) {
  return save_config_file(path, config, secrets).saved;
}

SaveOutcome save_config_file(const std::filesystem::path& path, const Json& config,
                             platform::SecretProtector& secrets) {
  SaveOutcome outcome;
  try {
    if (path.has_parent_path()) {
      std::filesystem::create_directories(path.parent_path());
    }
    Json document = config;
    if (const auto password = document.find("nas_password");
        password != document.end() && password->is_string() &&
        !password->get<std::string>().empty()) {
      if (const std::optional<std::string> stored =
              encrypt(secrets, password->get<std::string>())) {
        *password = *stored;
      } else {
        document.erase("nas_password");
        outcome.password_left_out = true;
        reconfig_log().warning(
            "The share password cannot be protected on this machine; it is not saved");
      }
    }
    if (const Result<void> written =
            platform::replace_text_file(path, to_json_text(document, JsonStyle::file()));
        !written) {
      throw std::runtime_error(written.error());
    }
    outcome.saved = true;
  } catch (const std::exception& e) {
    reconfig_log().error(std::string("Failed to save config: ") + e.what());
    outcome.saved = false;
    outcome.failure = e.what();
  }
  return outcome;
}

std::string _get_hostname() {
  std::string name = platform::host_name();
  return name.empty() ? "自动检测" : name;
}

ConfigWindow::ConfigWindow(std::filesystem::path config_path_, platform::SecretProtector& secrets,
                           AgentConfig* config, std::string mode_)
    : config_path(std::move(config_path_)),
      agent_config(config),
      mode(std::move(mode_)),
      secrets_(secrets),
      save_path_(config_path.extension() == ".json" ? config_path : user_config_path()),
      file_config(load_config(config_path, secrets, &file_unreadable_)) {
  logger_.info("ConfigWindow init: mode=" + mode + " config_path=" + path_to_utf8(config_path) +
               " agent_config=" + (agent_config != nullptr ? "yes" : "no"));

  auto made = tk::Interpreter::create();
  if (!made.ok()) {
    throw tk::TkError(made.error());
  }
  root = std::move(made).value();
  // Nothing shows before run(), although the building below lets Tk do its idle work.
  root->call({"wm", "withdraw", "."});
  agent_theme::apply_window_theme(*root);

  const bool reminder = mode == MODE_REMINDER;
  root->call({"wm", "title", ".", reminder ? "Halvenor 提醒设置" : "Halvenor 管理员设置"});
  root->call({"wm", "geometry", ".", reminder ? "400x220" : "520x420"});
  root->call({"wm", "resizable", ".", "0", "0"});
  // A window manager that cannot keep it on top still shows it.
  root->try_call({"wm", "attributes", ".", "-topmost", "1"});

  _build_ui();
  _center();
}

ConfigWindow::~ConfigWindow() = default;

void ConfigWindow::_center() {
  root->call({"update", "idletasks"});
  // The window's own size is the smallest: with larger fonts, or a long path, it grows to what
  // its content asks for, so that no field runs past its edge.
  const bool reminder = mode == MODE_REMINDER;
  const int width = std::max(reminder ? kReminderWidth : kAdminWidth,
                             std::stoi(root->call({"winfo", "reqwidth", "."})));
  const int height = std::max(reminder ? kReminderHeight : kAdminHeight,
                              std::stoi(root->call({"winfo", "reqheight", "."})));
  const int screen_width = std::stoi(root->call({"winfo", "screenwidth", "."}));
  const int screen_height = std::stoi(root->call({"winfo", "screenheight", "."}));
  const int x = half_of(screen_width - width);
  const int y = half_of(screen_height - height);
  root->call({"wm", "geometry", ".",
              std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                  std::to_string(y)});
}

bool ConfigWindow::run() {
  root->call({"wm", "deiconify", "."});
  root->run_until_destroyed();
  return modified;
}

std::string ConfigWindow::_variable(const char* name) {
  return root->call({"set", name});
}

void ConfigWindow::_set_variable(const char* name, const std::string& value) {
  // One word each: the value is never read as Tcl, whatever it holds.
  root->call({"set", name, value});
}

void ConfigWindow::_show_info(const std::string& title, const std::string& message) {
  root->call(
      {"tk_messageBox", "-title", title, "-message", message, "-icon", "info", "-type", "ok"});
}

void ConfigWindow::_show_error(const std::string& title, const std::string& message) {
  root->call(
      {"tk_messageBox", "-title", title, "-message", message, "-icon", "error", "-type", "ok"});
}

void ConfigWindow::_show_warning(const std::string& title, const std::string& message) {
  root->call(
      {"tk_messageBox", "-title", title, "-message", message, "-icon", "warning", "-type", "ok"});
}

bool ConfigWindow::_ask_yes_no(const std::string& title, const std::string& message) {
  return root->call({"tk_messageBox", "-title", title, "-message", message, "-icon", "question",
                     "-type", "yesno"}) == "yes";
}

void ConfigWindow::_build_ui() {
  const bool reminder = mode == MODE_REMINDER;
  root->call({"ttk::frame", ".main", "-padding", "16"});
  root->call({"pack", ".main", "-fill", "both", "-expand", "1"});
  root->call({"ttk::label", ".main.title", "-text",
              reminder ? "提醒设置（无需密码）" : "管理员设置（仅限管理员）", "-font",
              "Arial 14 bold"});
  root->call({"pack", ".main.title", "-pady", "0 12"});
  if (reminder) {
    _build_reminder_ui();
  } else {
    _build_admin_ui();
  }
}

void ConfigWindow::_build_reminder_ui() {
  Json lead_value = nullptr;
  std::string text;
  if (agent_config != nullptr) {
    lead_value = agent_config->remind_before_minutes.load();
    text = agent_config->remind_message.get();
  }
  const int lead = sanitize_remind_before(lead_value);
  if (text.empty()) {
    text = AgentConfig::DEFAULT_REMIND_MESSAGE;
  }
  logger_.info(std::string("Reminder UI: ac=") + (agent_config != nullptr ? "yes" : "no") +
               " remind_at=" + std::to_string(lead) + " remind_msg=" + quoted_literal(text));

  // Classic widgets, coloured by the option database of the theme.
  root->call({"frame", ".main.form"});
  root->call({"pack", ".main.form", "-fill", "both", "-expand", "1"});

  _set_variable(kRemindVar, std::to_string(lead));
  logger_.info("remind_var initial value: " + _variable(kRemindVar));
  root->call({"label", ".main.form.lead_label", "-text", "提前提醒（分钟）:"});
  root->call(
      {"grid", ".main.form.lead_label", "-row", "0", "-column", "0", "-sticky", "w", "-pady", "4"});
  root->call({"spinbox", ".main.form.remind_spin", "-from", "1", "-to", "30", "-width", "10",
              "-textvariable", kRemindVar});
  root->call({"grid", ".main.form.remind_spin", "-row", "0", "-column", "1", "-sticky", "w",
              "-pady", "4", "-padx", "8 0"});

  _set_variable(kRemindMsgVar, text);
  logger_.info("remind_msg_var initial value: " + quoted_literal(_variable(kRemindMsgVar)));
  root->call({"label", ".main.form.text_label", "-text", "提醒文本:"});
  root->call(
      {"grid", ".main.form.text_label", "-row", "1", "-column", "0", "-sticky", "w", "-pady", "4"});
  root->call({"entry", ".main.form.remind_entry", "-width", "40", "-textvariable", kRemindMsgVar});
  root->call({"grid", ".main.form.remind_entry", "-row", "1", "-column", "1", "-pady", "4", "-padx",
              "8 0"});

  root->call({"label", ".main.form.hint", "-text", "（提醒设置保存在本地，不会被后端覆盖）",
              "-font", kHintFont, "-fg", kHintColor});
  root->call(
      {"grid", ".main.form.hint", "-row", "2", "-column", "1", "-sticky", "w", "-padx", "8 0"});

  _build_buttons("保存", &ConfigWindow::_on_save_reminder);
}

std::string ConfigWindow::_running(Guarded<std::string> AgentConfig::*field) const {
  return agent_config != nullptr ? (agent_config->*field).get() : std::string();
}

std::string ConfigWindow::_running_else_file(Guarded<std::string> AgentConfig::*field,
                                             const char* key) const {
  std::string value = _running(field);
  return value.empty() ? text_of(find_key(file_config, key)) : value;
}

void ConfigWindow::_build_device_card() {
  // What the running agent knows first, then the file, then what can be said without either.
  std::string device_id = _running(&AgentConfig::device_id);
  if (device_id.empty()) {
    const Json* stored = find_key(file_config, "device_id");
    device_id = stored != nullptr ? text_of(stored) : "未注册";
  }
  std::string hardware_id = agent_config != nullptr ? agent_config->hardware_id() : "";
  if (hardware_id.empty()) {
    hardware_id = "未获取";
  }
  std::string device_name = _running_else_file(&AgentConfig::device_name, "device_name");
  if (device_name.empty()) {
    device_name = _get_hostname();
  }
  std::string username = _running(&AgentConfig::target_username);
  if (username.empty()) {
    username = "(由服务器配置)";
  }

  root->call({"ttk::labelframe", ".main.card", "-text", "设备信息", "-style", "Card.TLabelframe",
              "-padding", "8"});
  root->call({"pack", ".main.card", "-fill", "x", "-pady", "0 12"});
  const std::vector<std::pair<std::string, std::string>> card_lines = {
      {"device_id", "设备 ID:   " + first_characters(device_id, 16) + "..."},
      {"hardware_id", "硬件 ID:   " + first_characters(hardware_id, 16) + "..."},
      {"device_name", "设备名:    " + device_name},
      {"username", "Windows 用户: " + username},
  };
  for (const auto& [name, text] : card_lines) {
    const std::string widget = ".main.card." + name;
    root->call({"ttk::label", widget, "-text", text, "-style", "Card.TLabel", "-foreground",
                kCardTextColor});
    root->call({"pack", widget, "-anchor", "w"});
  }
  root->call({"ttk::label", ".main.card.hint", "-text", "（设备信息由硬件绑定，不可修改）",
              "-style", "Card.TLabel", "-font", kHintFont, "-foreground", kHintColor});
  root->call({"pack", ".main.card.hint", "-anchor", "w", "-pady", "4 0"});
}

void ConfigWindow::_build_admin_ui() {
  if (!file_unreadable_.empty()) {
    // The fields below then start from the defaults; a save would replace the file with them.
    root->call({"ttk::label", ".main.unreadable", "-text",
                "无法读取配置文件，下列字段为默认值；保存将替换该文件。", "-foreground",
                agent_theme::DANGER, "-wraplength", std::to_string(kAdminWidth - 40)});
    root->call({"pack", ".main.unreadable", "-anchor", "w", "-pady", "0 8"});
  }
  _build_device_card();

  std::string update_source = _running(&AgentConfig::update_source);
  if (update_source.empty()) {
    const Json* stored = find_key(file_config, "update_source");
    update_source = stored != nullptr ? text_of(stored) : std::string(DEFAULT_HTTP_UPDATE_URL);
  }
  root->call({"ttk::frame", ".main.form"});
  root->call({"pack", ".main.form", "-fill", "both", "-expand", "1"});
  struct Row {
    const char* label;
    const char* variable;
    std::string value;
  };
  // The address comes from the file alone: it is what the save compares the new one with.
  const std::vector<Row> rows = {
      {"后端服务器地址:", kBackendUrlVar, text_of(find_key(file_config, "backend_url"))},
      {"更新源路径:", kUpdateSourceVar, update_source},
      {"NAS 账号(可选):", kNasUserVar,
       _running_else_file(&AgentConfig::nas_username, "nas_username")},
      {"NAS 密码(可选):", kNasPwdVar,
       _running_else_file(&AgentConfig::nas_password, "nas_password")},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string row = std::to_string(i);
    const std::string label = ".main.form.label" + row;
    const std::string entry = ".main.form.entry" + row;
    _set_variable(rows[i].variable, rows[i].value);
    root->call({"ttk::label", label, "-text", rows[i].label});
    root->call({"grid", label, "-row", row, "-column", "0", "-sticky", "w", "-pady", "4"});
    tk::Words create = {"ttk::entry", entry, "-width", "50", "-textvariable", rows[i].variable};
    if (rows[i].variable == kNasPwdVar) {
      create.insert(create.end(), {"-show", "*"});
    }
    root->call(create);
    root->call({"grid", entry, "-row", row, "-column", "1", "-pady", "4", "-padx", "8 0"});
  }
  root->call({"ttk::label", ".main.form.password_hint", "-text",
              "（仅用于连接 NAS 更新源；留空则复用当前会话凭据）", "-font", kHintFont,
              "-foreground", kHintColor});
  root->call({"grid", ".main.form.password_hint", "-row", "3", "-column", "2", "-sticky", "w",
              "-padx", "8 0"});

  // Whose file this is: the tool edits the configuration of the account that runs it, which may
  // not be the child's.
  std::string where = "配置文件: " + path_to_utf8(save_path_);
  if (save_path_ != config_path) {
    where += "（初始值取自 " + path_to_utf8(config_path) + "）";
  }
  root->call({"ttk::label", ".main.path", "-text", where, "-font", kHintFont, "-foreground",
              kHintColor, "-wraplength", std::to_string(kAdminWidth - 40)});
  root->call({"pack", ".main.path", "-anchor", "w", "-pady", "8 0"});

  _build_buttons("保存配置", &ConfigWindow::_on_save);
}

void ConfigWindow::_build_buttons(const char* save_text, void (ConfigWindow::*on_save)()) {
  const auto command = [this](void (ConfigWindow::*handler)()) {
    return root->add_command([this, handler](const tk::Words&) {
      (this->*handler)();
      return std::string();
    });
  };
  root->call({"ttk::frame", ".main.buttons"});
  root->call({"pack", ".main.buttons", "-fill", "x", "-pady", "16 0"});
  // The stand-alone tool has no agent to end.
  if (mode != MODE_REMINDER && agent_config != nullptr) {
    root->call({"ttk::button", ".main.buttons.exit", "-text", "退出 Agent", "-style",
                "Danger.TButton", "-command", command(&ConfigWindow::_on_exit_agent)});
    root->call({"pack", ".main.buttons.exit", "-side", "left", "-padx", "0 8"});
  }
  root->call({"ttk::button", ".main.buttons.save", "-text", save_text, "-style", "Accent.TButton",
              "-command", command(on_save)});
  root->call({"pack", ".main.buttons.save", "-side", "right", "-padx", "8 0"});
  root->call({"ttk::button", ".main.buttons.cancel", "-text", "取消", "-style", "Secondary.TButton",
              "-command", "destroy ."});
  root->call({"pack", ".main.buttons.cancel", "-side", "right"});
}

void ConfigWindow::_on_save_reminder() {
  const std::filesystem::path cache_path = config_path.parent_path() / kCacheFileName;
  int lead = 0;
  std::string text;
  const auto read_modify_write = [&] {
    Result<std::optional<Json>> read = read_object_file(cache_path);
    if (!read) {
      throw SaveFailure("无法读取提醒设置所在的文件 " + std::string(kCacheFileName) +
                            "（文件已损坏或无法访问），提醒设置未保存。",
                        read.error());
    }
    Json document = read.value().value_or(Json::object());
    lead = sanitize_remind_before(Json(spinbox_number(_variable(kRemindVar))));
    text = _variable(kRemindMsgVar);
    if (text.empty()) {
      text = AgentConfig::DEFAULT_REMIND_MESSAGE;
    }
    document["remind_before_minutes"] = lead;
    document["remind_message"] = text;
    if (between_read_and_write_) {
      between_read_and_write_();
    }
    if (const Result<void> written =
            platform::replace_text_file(cache_path, to_json_text(document, JsonStyle::file()));
        !written) {
      throw SaveFailure(
          "无法写入提醒设置文件:\n" + path_to_utf8(cache_path) + "\n" + written.error(),
          written.error());
    }
    if (agent_config != nullptr) {
      // Only once the file holds them, and still inside the file-write lock: the agent's next
      // save of the policy cache copies them from here.
      std::lock_guard guard(agent_config->_lock);
      agent_config->remind_before_minutes = lead;
      agent_config->remind_message.set(text);
    }
  };
  try {
    if (agent_config != nullptr) {
      agent_config->with_file_write_lock(read_modify_write);
    } else {
      read_modify_write();
    }
  } catch (const SaveFailure& e) {
    logger_.error("Reminder settings not saved: " + log_excerpt(e.what()));
    _show_error("保存失败", e.shown);
    return;
  } catch (const std::exception& e) {
    logger_.error("Reminder settings not saved: " + log_excerpt(e.what()));
    _show_error("保存失败", "提醒设置未保存，详细原因已写入日志。");
    return;
  }
  logger_.info("Reminder settings saved: remind_before_minutes=" + std::to_string(lead) +
               " remind_message=" + quoted_literal(text));
  _show_info("保存成功", "提醒设置已保存。");
  modified = true;
  root->call({"destroy", "."});
}

SaveOutcome ConfigWindow::_write_admin_values(const Json& values, bool& identity_dropped) {
  // The file as it is now, read inside the file-write lock when the agent runs: a device the
  // agent registered after this window opened keeps its identity. A file that cannot be read
  // as a JSON object has nothing to keep (the window said so, and the save asked first).
  Json document = Json::object();
  if (Result<std::optional<Json>> current = read_object_file(save_path_);
      current && current.value()) {
    document = *current.value();
  } else if (save_path_ != config_path) {
    // First save from the installation template: its settings carry over.
    for (const auto& [key, value] : file_config.items()) {
      if (!(value.is_string() && value.get<std::string>().empty())) {
        document[key] = value;
      }
    }
  }
  // The identity belongs to the backend that issued it; a new backend registers the device
  // afresh.
  const std::string stored_backend = text_of(find_key(document, "backend_url"));
  identity_dropped = stored_backend != values["backend_url"].get<std::string>();
  if (identity_dropped) {
    document.erase("device_id");
  }
  for (const auto& [key, value] : values.items()) {
    document[key] = value;
  }
  if (between_read_and_write_) {
    between_read_and_write_();
  }
  return save_config_file(save_path_, document, secrets_);
}

void ConfigWindow::_update_running(const Json& values, bool identity_dropped) {
  std::lock_guard guard(agent_config->_lock);
  const std::string& backend_url = values["backend_url"].get_ref<const std::string&>();
  // The running identity goes with the file's: kept, the agent would go on sending it to the new
  // backend, and its next save would write it back beside the new address. Without one, the
  // next pass registers the device with the new backend.
  if (identity_dropped || agent_config->backend_url.get() != backend_url) {
    if (!agent_config->device_id.get().empty()) {
      logger_.info("Backend address changed; the device registers again with the new backend");
    }
    agent_config->device_id.set("");
  }
  agent_config->backend_url.set(backend_url);
  agent_config->update_source.set(values["update_source"].get<std::string>());
  agent_config->nas_username.set(values["nas_username"].get<std::string>());
  agent_config->nas_password.set(values["nas_password"].get<std::string>());
}

void ConfigWindow::_on_save() {
  Json values = Json::object();
  for (const auto& [key, variable] : {std::pair{"backend_url", kBackendUrlVar},
                                      {"update_source", kUpdateSourceVar},
                                      {"nas_username", kNasUserVar},
                                      {"nas_password", kNasPwdVar}}) {
    const std::string typed = _variable(variable);
    // A password is taken as typed: blanks at its ends are part of it.
    values[key] = variable == kNasPwdVar ? typed : std::string(trim(typed));
  }
  const std::string typed_backend = values["backend_url"].get<std::string>();
  const std::optional<std::string> backend_url = backend_address(typed_backend);
  std::vector<std::string> errors;
  if (typed_backend.empty()) {
    errors.emplace_back("后端服务器地址不能为空");
  } else if (!backend_url) {
    errors.emplace_back(
        "后端服务器地址应以 http:// 或 https:// 开头，后接主机名和端口，例如 "
        "http://192.168.1.5:8000");
  }
  if (!errors.empty()) {
    std::string message;
    for (const std::string& error : errors) {
      message += (message.empty() ? "" : "\n") + error;
    }
    _show_error("输入错误", message);
    return;
  }
  values["backend_url"] = *backend_url;
  const std::string old_backend = text_of(find_key(file_config, "backend_url"));
  if (!old_backend.empty() && old_backend != *backend_url &&
      !_ask_yes_no("确认修改",
                   "已检测到后端地址变更。\n\nAgent 下一次心跳将使用新地址注册。\n\n是否继续？")) {
    return;
  }
  if (!file_unreadable_.empty() &&
      !_ask_yes_no("确认覆盖", "配置文件无法读取:\n" + path_to_utf8(save_path_) +
                                   "\n\n保存将以窗口中的值替换整个文件，文件中的其他设置将丢失。"
                                   "\n\n是否继续？")) {
    return;
  }

  // The file and the running fields change in one step under the file-write lock, so that no
  // save of the agent's own (registration, the first heartbeat) comes between them with a copy
  // of the old fields.
  SaveOutcome outcome;
  const auto save = [&] {
    bool identity_dropped = false;
    outcome = _write_admin_values(values, identity_dropped);
    if (outcome.saved && agent_config != nullptr) {
      _update_running(values, identity_dropped);
    }
  };
  if (agent_config != nullptr) {
    agent_config->with_file_write_lock(save);
  } else {
    save();
  }
  if (!outcome.saved) {
    _show_error("保存失败",
                "无法写入配置文件:\n" + path_to_utf8(save_path_) + "\n" + outcome.failure);
    return;
  }
  logger_.info("Configuration saved to " + path_to_utf8(save_path_));
  // The stand-alone tool only writes the file: a running agent reads it at its next start.
  std::string message =
      agent_config != nullptr ? "配置已保存并立即生效。" : "配置已保存，重启 Agent 后生效。";
  if (outcome.password_left_out) {
    message +=
        "\n\nNAS 密码未保存：本机无法加密保护密码，而密码不会以明文写入文件。"
        "请在下次打开设置时重新输入。";
    _show_warning("保存成功", message);
  } else {
    _show_info("保存成功", message);
  }
  modified = true;
  root->call({"destroy", "."});
}

void ConfigWindow::_on_exit_agent() {
  if (!_ask_yes_no("退出 Agent", "确定要退出 Halvenor Agent 吗？\n退出后将不再守护本机。")) {
    return;
  }
  logger_.info("Agent exit requested from the settings window");
  try {
    root->call({"destroy", "."});
  } catch (const std::exception&) {
    // The process ends all the same.
  }
  end_process(0);
}

bool main(platform::SecretProtector& secrets) {
  const auto print = [](const std::string& line) { platform::print_line(stdout, line); };
  // Tk is part of the program; what can fail is starting it, for want of a display.
  {
    auto probe = tk::Interpreter::create();
    if (!probe.ok()) {
      print("错误: 图形界面 (Tk) 不可用，无法打开配置窗口: " + log_excerpt(probe.error()));
      print("请手动编辑配置文件: %USERPROFILE%\\.halvenor\\config.json");
      return false;
    }
  }
  const std::filesystem::path path = get_config_path();
  print("配置文件路径: " + path_to_utf8(path));
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size == 0) {
    print("配置文件不存在或为空，将使用默认值创建。");
  }
  ConfigWindow window(path, secrets);
  return window.run();
}

}  // namespace halvenor::agent_reconfig
