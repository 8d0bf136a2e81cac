#include "config/agent_config.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "config/agent_crypto.h"
#include "config/agent_rules.h"
#include "base/text.h"
#include "base/time_text.h"
#include "enforce/agent_monitor.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace halvenor {

namespace {

const logging::Logger& config_logger() {
  static const logging::Logger logger("Config");
  return logger;
}

std::string to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    next_code_point(text, pos);
  }
  return count;
}

Result<Json> read_json_object(const std::filesystem::path& path) {
  auto bytes = platform::read_file_bytes(path);
  if (!bytes) {
    return Result<Json>::failure(bytes.error());
  }
  auto parsed = parse_json_text(bytes.value());
  if (!parsed) {
    return parsed;
  }
  if (!parsed.value().is_object()) {
    return Result<Json>::failure("the file does not hold a JSON object");
  }
  return parsed;
}

// Reads one key of a loaded file with the type its field needs. A value of another type keeps
// the field's default and is reported, naming the key.
class KeyReader {
 public:
  KeyReader(const Json& document, std::string file_name, const logging::Logger& logger)
      : document_(document), file_name_(std::move(file_name)), logger_(logger) {}

  const Json* find(const std::string& key) const {
    const auto it = document_.find(key);
    return it == document_.end() ? nullptr : &*it;
  }

  void wrong_type(const std::string& key, const Json& value, std::string_view expected) const {
    logger_.warning("Ignoring '" + key + "' in " + file_name_ + ": expected " +
                    std::string(expected) + ", found " + value.type_name() +
                    "; keeping the default");
  }

  std::optional<std::string> text(const std::string& key) const {
    const Json* value = find(key);
    if (value == nullptr) {
      return std::nullopt;
    }
    if (!value->is_string()) {
      wrong_type(key, *value, "a string");
      return std::nullopt;
    }
    return value->get<std::string>();
  }

  void text(const std::string& key, Guarded<std::string>& field,
            bool only_non_empty = false) const {
    if (auto value = text(key); value && !(only_non_empty && value->empty())) {
      field.set(std::move(*value));
    }
  }

  void number(const std::string& key, Guarded<Number>& field) const {
    const Json* value = find(key);
    if (value == nullptr) {
      return;
    }
    if (const auto number = Number::from_json(*value)) {
      field.set(*number);
    } else {
      wrong_type(key, *value, "a number");
    }
  }

  void number_or_null(const std::string& key, Guarded<std::optional<Number>>& field) const {
    const Json* value = find(key);
    if (value == nullptr) {
      return;
    }
    if (value->is_null()) {
      field.set(std::nullopt);
    } else if (const auto number = Number::from_json(*value)) {
      field.set(*number);
    } else {
      wrong_type(key, *value, "a number or null");
    }
  }

  void boolean(const std::string& key, std::atomic<bool>& field) const {
    const Json* value = find(key);
    if (value == nullptr) {
      return;
    }
    if (value->is_boolean()) {
      field = value->get<bool>();
    } else {
      wrong_type(key, *value, "true or false");
    }
  }

 private:
  const Json& document_;
  std::string file_name_;
  const logging::Logger& logger_;
};

}  // namespace

std::string _bj_today_str(const platform::Clock& clock) {
  return service_day(clock.utc_now());
}

std::optional<std::string> parse_wmic_uuid(std::string_view output) {
  const std::string_view whole = trim(output);
  const auto first_end = whole.find('\n');
  if (first_end == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view second = whole.substr(first_end + 1);
  second = second.substr(0, second.find('\n'));
  second = trim(second);
  if (second.empty()) {
    return std::nullopt;
  }
  return to_lower_ascii(second);
}

std::optional<std::string> parse_powershell_uuid(std::string_view output) {
  const std::string_view value = trim(output);
  if (code_point_count(value) <= 10) {
    return std::nullopt;
  }
  return to_lower_ascii(value);
}

std::optional<std::string> parse_uuid_file(std::string_view content) {
  const std::string_view value = trim(content);
  if (value.empty()) {
    return std::nullopt;
  }
  return to_lower_ascii(value);
}

std::optional<std::string> parse_machine_id(std::string_view content) {
  const std::string id = to_lower_ascii(trim(content));
  if (id.size() != 32 || id.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return std::nullopt;
  }
  // Shaped like a UUID, so that the backend sees the same form from every platform.
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) +
         "-" + id.substr(20);
}

std::string get_hardware_id(platform::ProcessRunner& processes,
                            const platform::HardwareIdSource& source) {
  using Form = platform::HardwareIdMethod::Form;
  const logging::Logger& logger = config_logger();
  for (const auto& method : source.methods()) {
    Result<std::string> raw = Result<std::string>::failure("");
    if (method.form == Form::wmic_table || method.form == Form::powershell_value) {
      auto run =
          processes.run(method.program, method.arguments, AgentConfig::HARDWARE_ID_TIMEOUT_SECONDS);
      raw = run ? Result<std::string>::success(std::move(run).value().standard_output)
                : Result<std::string>::failure(run.error());
    } else {
      raw = platform::read_file_bytes(method.file);
    }
    if (!raw) {
      logger.debug("hardware UUID method failed: " + raw.error());
      continue;
    }
    const std::string text = to_lf(raw.value());
    std::optional<std::string> id;
    switch (method.form) {
      case Form::wmic_table:
        id = parse_wmic_uuid(text);
        break;
      case Form::powershell_value:
        id = parse_powershell_uuid(text);
        break;
      case Form::uuid_file:
        id = parse_uuid_file(text);
        break;
      case Form::machine_id_file:
        id = parse_machine_id(text);
        break;
    }
    if (id) {
      return *id;
    }
  }
  logger.warning("Failed to obtain hardware UUID");
  return "";
}

std::filesystem::path default_config_dir() {
  if (const auto value = platform::get_env("HALVENOR_CONFIG_DIR")) {
    return value->empty() ? std::filesystem::path(".") : path_from_utf8(*value);
  }
  return platform::home_directory() / ".halvenor";
}

AgentConfig::AgentConfig(const platform::Platform& platform, std::filesystem::path config_dir)
    : clock_(platform.clock),
      secrets_(platform.secrets),
      processes_(platform.processes),
      config_dir_(std::move(config_dir)),
      config_file_(config_dir_ / "config.json"),
      cache_file_(config_dir_ / "policy_cache.json") {
  std::filesystem::create_directories(config_dir_);
  hardware_id_ = get_hardware_id(platform.processes, platform.hardware_id);
  _load_local();
  _load_cache();
  api = std::make_unique<AgentAPIClient>(*this, platform);
}

void AgentConfig::_load_local() {
  if (!platform::file_may_exist(config_file_)) {
    return;
  }
  const auto document = read_json_object(config_file_);
  if (!document) {
    logger_.warning("Failed to load config file: " + document.error());
    return;
  }
  const KeyReader keys(document.value(), "config.json", logger_);
  const auto value_of = [&](const std::string& key) { return keys.text(key).value_or(""); };
  backend_url.set(value_of("backend_url"));
  device_id.set(value_of("device_id"));
  update_source.set(value_of("update_source"));
  target_username.set(value_of("target_username"));
  nas_username.set(value_of("nas_username"));
  nas_password.set(decrypt(secrets_, value_of("nas_password")));
  logger_.info("Local configuration loaded");
}

void AgentConfig::_load_cache() {
  if (!platform::file_may_exist(cache_file_)) {
    return;
  }
  const auto failed = [&](const std::string& reason) {
    logger_.warning("Failed to load cached policy: " + reason);
  };
  const auto document = read_json_object(cache_file_);
  if (!document) {
    failed(document.error());
    return;
  }
  const KeyReader keys(document.value(), "policy_cache.json", logger_);

  if (const Json* cached_at = keys.find("cached_at"); cached_at && !cached_at->is_null()) {
    if (!cached_at->is_string()) {
      keys.wrong_type("cached_at", *cached_at, "a string");
    } else if (const auto& text = cached_at->get_ref<const std::string&>(); !text.empty()) {
      const auto moment = parse_iso_instant(text);
      if (!moment) {
        failed("Invalid isoformat string: " + quoted_literal(text));
        return;
      }
      _last_policy_fetch.set(*moment);
    }
  }

  // The pause budget belongs to one service day; a saved state of another day is not restored.
  const Json* pause_date = keys.find("pause_date");
  if (pause_date && pause_date->is_string() &&
      pause_date->get_ref<const std::string&>() == _bj_today_str(clock_)) {
    const Json* saved_paused = keys.find("paused");
    paused = saved_paused != nullptr && json_truth_value(*saved_paused);
    if (const Json* saved_pauses = keys.find("pauses_today")) {
      const auto count = to_whole_number(*saved_pauses);
      if (!count) {
        // The type, never the value: the file is the child's to edit.
        failed(std::string("pauses_today is not a whole number: found ") +
               saved_pauses->type_name());
        return;
      }
      pauses_today = static_cast<int>(std::clamp<std::int64_t>(
          *count, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    }
  }

  keys.number("daily_limit", daily_limit);
  keys.text("allowed_start", allowed_start);
  keys.text("allowed_end", allowed_end);
  keys.text("target_username", target_username);
  const Json* remind = keys.find("remind_before_minutes");
  remind_before_minutes = sanitize_remind_before(remind ? *remind : Json());
  keys.text("remind_message", remind_message, /*only_non_empty=*/true);
  keys.number("temp_extension_minutes", temp_extension_minutes);
  keys.boolean("dry_run", dry_run);
  keys.number("idle_threshold_minutes", idle_threshold_minutes);
  keys.number("usage_report_interval_seconds", usage_report_interval_seconds);
  keys.boolean("offline_lock_enabled", offline_lock_enabled);
  keys.number("offline_ttl_hours", offline_ttl_hours);
  keys.boolean("is_in_allowed_period", is_in_allowed_period);
  keys.boolean("is_over_limit", is_over_limit);
  keys.number_or_null("remaining_minutes", remaining_minutes);
  logger_.info("Cached policy loaded");
}

StateSnapshot AgentConfig::get_state() const {
  std::lock_guard guard(_lock);
  return StateSnapshot{is_in_allowed_period.load(), is_over_limit.load(), remaining_minutes.get(),
                       dry_run.load(), tamper_detected.load()};
}

void AgentConfig::update_state(const StateUpdate& update) {
  std::lock_guard guard(_lock);
  if (update.dry_run)
    dry_run = *update.dry_run;
  if (update.is_over_limit)
    is_over_limit = *update.is_over_limit;
  if (update.tamper_detected)
    tamper_detected = *update.tamper_detected;
  if (update.remaining_minutes)
    remaining_minutes.set(*update.remaining_minutes);
  if (update.is_in_allowed_period)
    is_in_allowed_period = *update.is_in_allowed_period;
}

Result<void> AgentConfig::write_json_file(const std::filesystem::path& path, const Json& document) {
  const std::string text = to_json_text(document, JsonStyle::file());
  std::lock_guard guard(file_write_lock_);
  return platform::replace_text_file(path, text);
}

void AgentConfig::save_local() {
  Json document = Json::object();
  document["backend_url"] = backend_url.get();
  document["device_id"] = device_id.get();
  for (const auto& [key, field] :
       {std::pair<const char*, Guarded<std::string>*>{"update_source", &update_source},
        {"target_username", &target_username},
        {"nas_username", &nas_username}}) {
    if (auto value = field->get(); !value.empty()) {
      document[key] = std::move(value);
    }
  }
  if (const std::string password = nas_password.get(); !password.empty()) {
    if (const auto stored = encrypt(secrets_, password)) {
      document["nas_password"] = *stored;
    } else {
      logger_.warning("The share password cannot be protected on this machine; it is not saved");
    }
  }
  if (const Result<void> written = write_json_file(config_file_, document); !written) {
    logger_.error("Failed to save config: " + written.error());
  }
}

void AgentConfig::_save_cache() {
  save_cache_at(clock_.utc_now());
}

void AgentConfig::save_cache_at(platform::UtcTime now) {
  Json document = Json::object();
  {
    // One consistent copy of the fields; the file is written after the lock is released.
    std::lock_guard guard(_lock);
    document["cached_at"] = format_utc_instant(now);
    document["pause_date"] = service_day(now);
    document["paused"] = paused.load();
    document["pauses_today"] = pauses_today.load();
    document["daily_limit"] = daily_limit.get().to_json();
    document["allowed_start"] = allowed_start.get();
    document["allowed_end"] = allowed_end.get();
    document["target_username"] = target_username.get();
    document["remind_before_minutes"] = remind_before_minutes.load();
    document["remind_message"] = remind_message.get();
    document["temp_extension_minutes"] = temp_extension_minutes.get().to_json();
    document["dry_run"] = dry_run.load();
    document["idle_threshold_minutes"] = idle_threshold_minutes.get().to_json();
    document["usage_report_interval_seconds"] = usage_report_interval_seconds.get().to_json();
    document["offline_lock_enabled"] = offline_lock_enabled.load();
    document["offline_ttl_hours"] = offline_ttl_hours.get().to_json();
    document["is_in_allowed_period"] = is_in_allowed_period.load();
    document["is_over_limit"] = is_over_limit.load();
    const auto remaining = remaining_minutes.get();
    document["remaining_minutes"] = remaining ? remaining->to_json() : Json();
  }
  if (const Result<void> written = write_json_file(cache_file_, document); !written) {
    logger_.warning("Failed to save cached policy: " + written.error());
  }
}

bool AgentConfig::_is_cache_expired() const {
  const auto last = _last_policy_fetch.get();
  if (!last) {
    return true;
  }
  const std::chrono::duration<double> age = clock_.utc_now() - *last;
  return age.count() > offline_ttl_hours.get().value() * 3600.0;
}

bool AgentConfig::_register_if_needed() {
  if (backend_url.get().empty()) {
    logger_.error("Backend URL required for registration");
    return false;
  }
  if (hardware_id_.empty()) {
    logger_.error("Hardware ID not available");
    return false;
  }
  if (!device_id.get().empty()) {
    return true;
  }
  if (device_name.get().empty()) {
    device_name.set(platform::host_name());
  }
  if (target_username.get().empty()) {
    target_username.set(get_current_username(processes_));
  }
  const auto registered =
      api->register_device(device_name.get(), hardware_id_, target_username.get());
  if (!registered || registered->empty()) {
    return false;
  }
  device_id.set(*registered);
  save_local();
  return true;
}

std::vector<std::string> AgentConfig::apply_policy(const Json& policy) {
  std::vector<std::string> complaints;
  const auto member = [&](const char* key) -> const Json* {
    const auto it = policy.find(key);
    return it == policy.end() ? nullptr : &*it;
  };
  // A member of an unexpected type is not taken over: the field keeps what it had (or gets the
  // member's missing-value default), and the log names the member.
  const auto wrong_type = [&](const char* key, const Json& value) {
    complaints.push_back(std::string("Ignoring policy member '") + key + "': unexpected " +
                         value.type_name());
  };
  const auto number = [&](const char* key, Guarded<Number>& field, std::optional<Number> missing) {
    const Json* value = member(key);
    if (value != nullptr && Number::from_json(*value)) {
      field.set(*Number::from_json(*value));
      return;
    }
    if (value != nullptr) {
      wrong_type(key, *value);
    }
    if (missing) {
      field.set(*missing);
    }
  };
  const auto text = [&](const char* key, Guarded<std::string>& field) {
    const Json* value = member(key);
    if (value != nullptr && value->is_string()) {
      field.set(value->get<std::string>());
    } else if (value != nullptr) {
      wrong_type(key, *value);
    }
  };
  const auto boolean = [&](const char* key, std::atomic<bool>& field, bool missing) {
    const Json* value = member(key);
    if (value != nullptr && value->is_boolean()) {
      field = value->get<bool>();
      return;
    }
    if (value != nullptr) {
      wrong_type(key, *value);
    }
    field = missing;
  };

  number("daily_limit", daily_limit, std::nullopt);
  text("allowed_start", allowed_start);
  text("allowed_end", allowed_end);
  if (const Json* user = member("target_username")) {
    if (user->is_string() && !user->get_ref<const std::string&>().empty()) {
      target_username.set(user->get<std::string>());
    } else if (!user->is_string() && !user->is_null()) {
      wrong_type("target_username", *user);
    }
  }
  number("temp_extension_minutes", temp_extension_minutes, Number::integer(0));
  boolean("is_in_allowed_period", is_in_allowed_period, true);
  boolean("is_over_limit", is_over_limit, false);
  boolean("dry_run", dry_run, true);
  if (const Json* remaining = member("remaining_minutes")) {
    if (remaining->is_null()) {
      remaining_minutes.set(std::nullopt);
    } else if (const auto value = Number::from_json(*remaining)) {
      remaining_minutes.set(*value);
    } else {
      wrong_type("remaining_minutes", *remaining);
      remaining_minutes.set(Number::integer(0));
    }
  } else {
    remaining_minutes.set(Number::integer(0));
  }
  if (const Json* limit = member("pause_limit_per_day")) {
    if (const auto whole = limit->is_number() ? to_whole_number(*limit) : std::nullopt) {
      pause_limit_per_day = static_cast<int>(std::clamp<std::int64_t>(
          *whole, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    } else {
      wrong_type("pause_limit_per_day", *limit);
    }
  }
  return complaints;
}

bool AgentConfig::load_from_server() {
  if (backend_url.get().empty()) {
    logger_.warning("Backend URL not configured");
    return false;
  }
  if (!_register_if_needed()) {
    if (offline_lock_enabled && _is_cache_expired()) {
      logger_.warning("Cache expired and server unreachable");
      return false;
    }
    logger_.info("Server unreachable, using cached policy");
    return true;
  }
  const auto policy = api->fetch_policy();
  if (policy && !policy->empty()) {
    std::vector<std::string> complaints;
    {
      // All policy fields change together, so a snapshot sees either the old or the new policy.
      std::lock_guard guard(_lock);
      complaints = apply_policy(*policy);
    }
    for (const auto& complaint : complaints) {
      logger_.warning(complaint);
    }
    logger_.info("Policy loaded: daily_limit=" + daily_limit.get().text() +
                 ", target=" + log_excerpt(target_username.get()));
    const auto fetched = clock_.utc_now();
    _last_policy_fetch.set(fetched);
    save_cache_at(fetched);
    return true;
  }
  if (!_is_cache_expired()) {
    logger_.info("Using cached policy (server unreachable)");
    return true;
  }
  logger_.warning("Cache expired and server unreachable");
  return false;
}

}  // namespace halvenor
