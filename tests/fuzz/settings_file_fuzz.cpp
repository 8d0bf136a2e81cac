// The files the stand-alone settings tool opens, read by its own reader (load_config): the user's
// config.json as JSON, and the installation template config.ini.template as key=value lines.
// What it reads must be what the file says (held against a reader written here from the file
// forms, not from the tool's code), and what the tool saves of it must read back the same.
//
// The first byte picks the form (even: config.json, odd: the template); the rest is the file.

#include <string>
#include <utility>
#include <vector>

#include "base/json_text.h"
#include "base/text.h"
#include "config/agent_crypto.h"
#include "fuzz_support.h"
#include "ui/agent_reconfig.h"

namespace halvenor::fuzzing {
namespace {

// The record every read starts from.
Json defaults() {
  return {{"backend_url", ""}, {"device_name", ""}, {"target_username", ""}};
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view without_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The template's form: one setting a line, "key = value" with blanks around either ignored, later
// lines winning; lines without "=" and section headers ("[...]") say nothing.
Json template_record(std::string_view text) {
  Json record = defaults();
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        without_blanks(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos && !line.starts_with('[')) {
      record[std::string(without_blanks(line.substr(0, equals)))] =
          std::string(without_blanks(line.substr(equals + 1)));
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return record;
}

// Whether every key and text in `value` is UTF-8, as a JSON file must be.
bool all_utf8(const Json& value) {
  if (value.is_string()) {
    return is_valid_utf8(value.get_ref<const std::string&>());
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!is_valid_utf8(key) || !all_utf8(member)) {
        return false;
      }
    }
  }
  if (value.is_array()) {
    for (const Json& member : value) {
      if (!all_utf8(member)) {
        return false;
      }
    }
  }
  return true;
}

std::string text_of(const Json& record) {
  return to_json_text(record, JsonStyle::detail());
}

}  // namespace
}  // namespace halvenor::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  static AgentFiles& files = agent_files();
  static platform::SecretProtector& secrets = *files.platform.secrets;
  static const std::filesystem::path folder = [] {
    const std::filesystem::path made = files.folder / "settings";
    std::filesystem::create_directories(made);
    return made;
  }();
  if (size == 0) {
    return 0;
  }
  const bool json_form = data[0] % 2 == 0;
  const std::string_view bytes = as_text(data + 1, size - 1);
  const std::filesystem::path path = folder / (json_form ? "config.json" : "config.ini.template");
  write_bytes(path, bytes);

  const Json record = agent_reconfig::load_config(path, secrets);

  // What the file says, read by the rules of its form (after a UTF-8 byte order mark, which
  // Notepad puts at the start); the share password in clear text.
  const std::string_view text = without_utf8_bom(bytes);
  Json expected = defaults();
  if (json_form) {
    if (const auto parsed = parse_json_text(text); parsed && parsed.value().is_object()) {
      for (const auto& [key, value] : parsed.value().items()) {
        expected[key] = value;
      }
    }
  } else {
    expected = template_record(text);
  }
  if (const auto password = expected.find("nas_password"); password != expected.end()) {
    *password = password->is_string() ? decrypt(secrets, password->get<std::string>()) : "";
  }
  if (record != expected) {
    require(false, "the settings tool reads something else than the file says",
            text_of(record) + " / " + text_of(expected));
  }

  // Saved as the tool saves, it reads back the same. A JSON file holds UTF-8 only, so this is
  // asked of records whose every text is UTF-8 (a template may hold any bytes).
  if (!all_utf8(record)) {
    return 0;
  }
  const std::filesystem::path saved = folder / "saved.json";
  remove_file(saved);
  if (!agent_reconfig::save_config(saved, record, secrets)) {
    require(false, "the settings tool cannot save what it read", text_of(record));
  }
  if (agent_reconfig::load_config(saved, secrets) != record) {
    require(false, "what the settings tool saved reads back otherwise", read_bytes(saved));
  }
  return 0;
}
