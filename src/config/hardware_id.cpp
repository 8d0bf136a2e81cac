/*
 * Obtains a machine identifier by trying the platform's methods in their given order until one
 * yields a text that qualifies. A method either runs a tool or reads a file; both end as one raw
 * text or error, which is brought to LF line ends and handed to the parser for that method's form.
 * A failed method or a rejected text just moves the search on to the next method.
 */
#include "config/hardware_id.h"

#include "base/logging.h"
#include "base/text.h"
#include "platform/files.h"

namespace halvenor {

namespace {

// The identifier's lines have always carried the configuration's name, which asks for it.
const logging::Logger& config_logger() {
  static const logging::Logger logger("Config");
  return logger;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  // The loop has no step of its own for pos: next_code_point must move it forward, or the loop
  // would not end.
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    next_code_point(text, pos);
  }
  return count;
}

}  // namespace

std::optional<std::string> parse_wmic_uuid(std::string_view output) {
  const std::string_view whole = trim(output);
  const auto first_end = whole.find('\n');
  // The text is already trimmed, so a line end here means that something follows the header line.
  // "UUID\nAB-12\n" gives "ab-12"; "UUID" alone gives nothing.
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
  // The length is counted in characters, not bytes, so multi-byte text cannot pass by its encoded
  // size. Ten characters are still rejected and eleven are accepted.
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
  // The length check comes first and also protects the cuts below: 32 digits split into 8, 4, 4, 4
  // and the remaining 12, which makes 36 characters with the dashes.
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
    // Only a starting value: both branches below replace it, so its empty error text is never
    // logged.
    Result<std::string> raw = Result<std::string>::failure("");
    if (method.form == Form::wmic_table || method.form == Form::powershell_value) {
      auto run = processes.run(method.program, method.arguments, HARDWARE_ID_TIMEOUT_SECONDS);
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

}  // namespace halvenor
