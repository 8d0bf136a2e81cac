#include "config/agent_config.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <variant>

#include "base/text.h"
#include "base/time_text.h"
#include "config/agent_crypto.h"
#include "config/agent_rules.h"
#include "config/hardware_id.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace halvenor {

namespace {

// The configuration folder is the child's to write: a FIFO, a device, a folder or a huge file in
// a file's place is refused as damaged, so that the start neither waits for ever nor reads
// without end, and goes on with the defaults.
// `edited_by_hand`: config.json, which a parent may save with Notepad, and Notepad starts a
// UTF-8 file with a byte order mark; the agent's own files never hold one.
Result<Json> read_json_object(const std::filesystem::path& path, bool edited_by_hand) {
  auto bytes = platform::read_regular_file(path, platform::kMaxOwnFileBytes);
  if (!bytes) {
    return Result<Json>::failure(bytes.error());
  }
  const std::string_view text = bytes.value();
  auto parsed = parse_json_text(edited_by_hand ? without_utf8_bom(text) : text);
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

 private:
  const Json& document_;
  std::string file_name_;
  const logging::Logger& logger_;
};

// Every key of the policy and the local settings saved with it, in the order policy_cache.json
// holds them: the one list that loading the cache, saving it and taking a fetched policy all
// read, so that a key cannot be saved and then never loaded.
enum class Kind {
  text,             // a string
  number,           // a number that keeps whether it was whole
  number_or_null,   // the same, or null
  truth,            // true or false
  remind_lead,      // the reminder lead: any value, made 1 to 30 (5 otherwise)
  whole_count,      // a whole number, from a number only
  minutes_or_none,  // a whole number of at least 1, or null for none (held as 0)
};

// How a fetched policy sets the field.
enum class FromPolicy {
  never,         // a local setting: the policy does not carry it
  when_present,  // set when the policy has it with the right type; kept otherwise
  or_default,    // set when the policy has it with the right type; the default otherwise
  non_empty,     // (text) set when the policy has a non-empty text; "" and null keep it
};

using PolicyField =
    std::variant<Guarded<std::string> AgentConfig::*, Guarded<Number> AgentConfig::*,
                 Guarded<std::optional<Number>> AgentConfig::*, std::atomic<bool> AgentConfig::*,
                 std::atomic<int> AgentConfig::*>;

struct PolicyKey {
  const char* key;
  PolicyField field;
  Kind kind;
  bool cached;             // saved to and read from policy_cache.json
  bool cached_when_empty;  // (text) an empty text in the cache is taken, not skipped
  FromPolicy from_policy;
  Json missing = nullptr;  // the default of FromPolicy::or_default
};

const PolicyKey kPolicyKeys[] = {
    {"daily_limit", &AgentConfig::daily_limit, Kind::number, true, true, FromPolicy::when_present},
    {"allowed_start", &AgentConfig::allowed_start, Kind::text, true, true,
     FromPolicy::when_present},
    {"allowed_end", &AgentConfig::allowed_end, Kind::text, true, true, FromPolicy::when_present},
    {"target_username", &AgentConfig::target_username, Kind::text, true, true,
     FromPolicy::non_empty},
    {"remind_before_minutes", &AgentConfig::remind_before_minutes, Kind::remind_lead, true, true,
     FromPolicy::never},
    // The default reminder text stands in for an empty one, so an empty cached text is skipped.
    {"remind_message", &AgentConfig::remind_message, Kind::text, true, false, FromPolicy::never},
    {"temp_extension_minutes", &AgentConfig::temp_extension_minutes, Kind::number, true, true,
     FromPolicy::or_default, 0},
    {"dry_run", &AgentConfig::dry_run, Kind::truth, true, true, FromPolicy::or_default, true},
    {"idle_threshold_minutes", &AgentConfig::idle_threshold_minutes, Kind::number, true, true,
     FromPolicy::never},
    {"usage_report_interval_seconds", &AgentConfig::usage_report_interval_seconds, Kind::number,
     true, true, FromPolicy::never},
    {"offline_lock_enabled", &AgentConfig::offline_lock_enabled, Kind::truth, true, true,
     FromPolicy::never},
    {"offline_ttl_hours", &AgentConfig::offline_ttl_hours, Kind::number, true, true,
     FromPolicy::never},
    {"is_in_allowed_period", &AgentConfig::is_in_allowed_period, Kind::truth, true, true,
     FromPolicy::or_default, true},
    {"is_over_limit", &AgentConfig::is_over_limit, Kind::truth, true, true, FromPolicy::or_default,
     false},
    {"remaining_minutes", &AgentConfig::remaining_minutes, Kind::number_or_null, true, true,
     FromPolicy::or_default, 0},
    // The backend's pause budget is applied as it comes and not kept offline.
    {"pause_limit_per_day", &AgentConfig::pause_limit_per_day, Kind::whole_count, false, true,
     FromPolicy::when_present},
    // How long a pause may last before the count resumes by itself. A backend that does not
    // send it (an older one) leaves pauses as long as the child wants; kept offline with the
    // rest of the policy.
    {"max_pause_minutes", &AgentConfig::max_pause_minutes, Kind::minutes_or_none, true, true,
     FromPolicy::or_default, nullptr},
};

template <typename Field>
Field& field_of(AgentConfig& config, const PolicyKey& entry) {
  return config.*std::get<Field AgentConfig::*>(entry.field);
}
template <typename Field>
const Field& field_of(const AgentConfig& config, const PolicyKey& entry) {
  return config.*std::get<Field AgentConfig::*>(entry.field);
}

int clamp_to_int(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

// Sets the field from `value` as its kind reads it; false (and nothing set) when the value has
// another type.
bool take(AgentConfig& config, const PolicyKey& entry, const Json& value) {
  switch (entry.kind) {
    case Kind::text:
      if (!value.is_string()) {
        return false;
      }
      field_of<Guarded<std::string>>(config, entry).set(value.get<std::string>());
      return true;
    case Kind::number:
      if (const auto number = Number::from_json(value)) {
        field_of<Guarded<Number>>(config, entry).set(*number);
        return true;
      }
      return false;
    case Kind::number_or_null:
      if (value.is_null()) {
        field_of<Guarded<std::optional<Number>>>(config, entry).set(std::nullopt);
        return true;
      }
      if (const auto number = Number::from_json(value)) {
        field_of<Guarded<std::optional<Number>>>(config, entry).set(*number);
        return true;
      }
      return false;
    case Kind::truth:
      if (!value.is_boolean()) {
        return false;
      }
      field_of<std::atomic<bool>>(config, entry) = value.get<bool>();
      return true;
    case Kind::remind_lead:
      field_of<std::atomic<int>>(config, entry) = sanitize_remind_before(value);
      return true;
    case Kind::whole_count:
      if (const auto whole = value.is_number() ? to_whole_number(value) : std::nullopt) {
        field_of<std::atomic<int>>(config, entry) = clamp_to_int(*whole);
        return true;
      }
      return false;
    case Kind::minutes_or_none:
      if (value.is_null()) {
        field_of<std::atomic<int>>(config, entry) = 0;
        return true;
      }
      // Whole minutes only: 2.5 is no number of minutes the parent chose.
      if (const auto whole = value.is_number() ? to_whole_number(value) : std::nullopt;
          whole && *whole >= 1 && static_cast<double>(*whole) == value.get<double>()) {
        field_of<std::atomic<int>>(config, entry) = clamp_to_int(*whole);
        return true;
      }
      return false;
  }
  return false;
}

// What a file's complaint says the key should have held.
std::string_view expected_text(Kind kind) {
  switch (kind) {
    case Kind::text:
      return "a string";
    case Kind::number:
      return "a number";
    case Kind::number_or_null:
      return "a number or null";
    case Kind::truth:
      return "true or false";
    case Kind::remind_lead:
    case Kind::whole_count:
      return "a whole number";
    case Kind::minutes_or_none:
      return "a whole number of at least 1 or null";
  }
  return "a value";
}

Json value_of(const AgentConfig& config, const PolicyKey& entry) {
  switch (entry.kind) {
    case Kind::text:
      return field_of<Guarded<std::string>>(config, entry).get();
    case Kind::number:
      return field_of<Guarded<Number>>(config, entry).get().to_json();
    case Kind::number_or_null: {
      const auto number = field_of<Guarded<std::optional<Number>>>(config, entry).get();
      return number ? number->to_json() : Json();
    }
    case Kind::truth:
      return field_of<std::atomic<bool>>(config, entry).load();
    case Kind::remind_lead:
    case Kind::whole_count:
      return field_of<std::atomic<int>>(config, entry).load();
    case Kind::minutes_or_none: {
      const int minutes = field_of<std::atomic<int>>(config, entry).load();
      return minutes > 0 ? Json(minutes) : Json();
    }
  }
  return Json();
}

// Reads the cached keys of policy_cache.json. A missing key keeps the field as it is (the
// reminder lead is made valid even then); a value of another type keeps it and is reported.
void read_cached_keys(AgentConfig& config, const KeyReader& keys) {
  for (const PolicyKey& entry : kPolicyKeys) {
    if (!entry.cached) {
      continue;
    }
    const Json* value = keys.find(entry.key);
    if (entry.kind == Kind::remind_lead) {
      take(config, entry, value ? *value : Json());
      continue;
    }
    if (value == nullptr) {
      continue;
    }
    if (!entry.cached_when_empty && value->is_string() &&
        value->get_ref<const std::string&>().empty()) {
      continue;
    }
    if (!take(config, entry, *value)) {
      keys.wrong_type(entry.key, *value, expected_text(entry.kind));
    }
  }
}

// Takes a fetched policy's keys; returns a complaint for each member of an unexpected type.
std::vector<std::string> take_policy_keys(AgentConfig& config, const Json& policy) {
  std::vector<std::string> complaints;
  for (const PolicyKey& entry : kPolicyKeys) {
    if (entry.from_policy == FromPolicy::never) {
      continue;
    }
    const auto it = policy.find(entry.key);
    const Json* value = it == policy.end() ? nullptr : &*it;
    if (value != nullptr && entry.from_policy == FromPolicy::non_empty &&
        (value->is_null() ||
         (value->is_string() && value->get_ref<const std::string&>().empty()))) {
      continue;
    }
    if (value != nullptr && take(config, entry, *value)) {
      continue;
    }
    // A member of an unexpected type is not taken over: the field keeps what it had (or gets
    // the member's missing-value default), and the log names the member.
    if (value != nullptr) {
      complaints.push_back(std::string("Ignoring policy member '") + entry.key + "': unexpected " +
                           value->type_name());
    }
    if (entry.from_policy == FromPolicy::or_default) {
      take(config, entry, entry.missing);
    }
  }
  return complaints;
}

}  // namespace

std::string _bj_today_str(const platform::Clock& clock) {
  return service_day(clock.utc_now());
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
      config_dir_(std::move(config_dir)),
      config_file_(config_dir_ / "config.json"),
      cache_file_(config_dir_ / "policy_cache.json") {
  std::filesystem::create_directories(config_dir_);
  hardware_id_ = get_hardware_id(platform.processes, platform.hardware_id);
  _load_local();
  _load_cache();
}

void AgentConfig::_load_local() {
  if (!platform::file_may_exist(config_file_)) {
    return;
  }
  const auto document = read_json_object(config_file_, true);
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
  const auto document = read_json_object(cache_file_, false);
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
      pauses_today = clamp_to_int(*count);
    }
  }

  read_cached_keys(*this, keys);
  policy_known = true;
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
  return platform::replace_text_file(path, to_json_text(document, JsonStyle::file()));
}

void AgentConfig::save_local() {
  // The copy is taken inside the file-write lock, as the policy cache's is: the administrator
  // settings write the file and change the running fields in one step under this lock, so a copy
  // taken before it could carry the old backend address over their save.
  const std::unique_lock write_guard = lock_file_writes();
  Json document = Json::object();
  std::string password;
  {
    std::lock_guard guard(_lock);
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
    password = nas_password.get();
  }
  if (!password.empty()) {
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
  // The copy is taken inside the file-write lock: a read-modify-write of the file by another
  // thread (the reminder settings) then finishes either before it, and its values are copied, or
  // after this write. Copied outside, an older copy could be written over the newer file.
  const std::unique_lock write_guard = lock_file_writes();
  {
    // One consistent copy of the fields; the file is written after `_lock` is released.
    std::lock_guard guard(_lock);
    document["cached_at"] = format_utc_instant(now);
    document["pause_date"] = service_day(now);
    document["paused"] = paused.load();
    document["pauses_today"] = pauses_today.load();
    for (const PolicyKey& entry : kPolicyKeys) {
      if (!entry.cached) {
        continue;
      }
      Json value = value_of(*this, entry);
      // No longest pause is no key at all, as a cache written before there was one has it.
      if (entry.kind == Kind::minutes_or_none && value.is_null()) {
        continue;
      }
      document[entry.key] = std::move(value);
    }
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
  // Whole seconds and their fractions apart: the saved time comes from a file the child can
  // edit, and two moments centuries apart differ by more than the clock's own unit can count.
  // Truncating toward zero (not flooring) keeps both parts inside the clock's range for any
  // moment it can hold, the earliest included.
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const auto now = clock_.utc_now().time_since_epoch();
  const auto then = last->time_since_epoch();
  const seconds now_whole = duration_cast<seconds>(now);
  const seconds then_whole = duration_cast<seconds>(then);
  const std::chrono::duration<double> whole = now_whole - then_whole;
  const std::chrono::duration<double> fraction = (now - now_whole) - (then - then_whole);
  return (whole + fraction).count() > offline_ttl_hours.get().value() * 3600.0;
}

std::vector<std::string> AgentConfig::apply_policy(const Json& policy) {
  return take_policy_keys(*this, policy);
}

void AgentConfig::accept_policy(const Json& policy, platform::UtcTime fetched) {
  std::vector<std::string> complaints;
  {
    // All policy fields change together, so a snapshot sees either the old or the new policy.
    std::lock_guard guard(_lock);
    complaints = apply_policy(policy);
    policy_known = true;
  }
  for (const auto& complaint : complaints) {
    logger_.warning(complaint);
  }
  logger_.info("Policy loaded: daily_limit=" + daily_limit.get().text() +
               ", target=" + log_excerpt(target_username.get()));
  _last_policy_fetch.set(fetched);
  save_cache_at(fetched);
}

}  // namespace halvenor
