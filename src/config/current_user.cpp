/*
 * Finds an account name by running whoami and, when that gives nothing usable, wmic. Each tool's
 * output goes through its own parser, which trims it and drops a domain. The parsers work on views
 * into the caller's text and copy only the name they return, so that text must outlive the parsing
 * but not the result.
 */
#include "config/current_user.h"

#include <vector>

#include "base/logging.h"
#include "base/text.h"

namespace halvenor {

namespace {

// The user probe's lines have always carried the monitor's name, the component that asks most.
const logging::Logger& user_logger() {
  static const logging::Logger logger("Monitor");
  return logger;
}

// CR LF, a lone CR and a lone LF each end a line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      // Steps over the LF of a CR LF pair, so that "a\r\nb" gives two lines without a blank one
      // between them.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
      start = i + 1;
    }
  }
  if (start < text.size()) {
    lines.push_back(text.substr(start));
  }
  return lines;
}

std::string without_domain(std::string_view name) {
  const auto slash = name.rfind('\\');
  // "PC\anna" gives "anna"; a name without a backslash is copied whole.
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

std::optional<std::string> parse_whoami_output(std::string_view output) {
  const std::string_view name = trim(output);
  if (name.empty()) {
    return std::nullopt;
  }
  if (name.find('\\') != std::string_view::npos) {
    return without_domain(name);
  }
  if (name.starts_with("ERROR")) {
    return std::nullopt;
  }
  return std::string(name);
}

std::optional<std::string> parse_wmic_username(std::string_view output) {
  const auto lines = split_lines(trim(output));
  if (lines.size() < 2) {
    return std::nullopt;
  }
  return without_domain(trim(lines[1]));
}

std::string get_current_username(platform::ProcessRunner& processes) {
  const logging::Logger& logger = user_logger();
  const auto whoami = processes.run("whoami", {}, USERNAME_TIMEOUT_SECONDS);
  if (!whoami) {
    logger.debug("whoami failed: " + whoami.error());
  } else if (auto name = parse_whoami_output(whoami.value().standard_output)) {
    return *name;
  }
  const auto wmic =
      processes.run("wmic", {"computersystem", "get", "username"}, USERNAME_TIMEOUT_SECONDS);
  if (!wmic) {
    // No further tool follows this one, so its failure is a warning, while a failed whoami is only
    // a debug line.
    logger.warning("Failed to get username via wmic: " + wmic.error());
  } else if (auto name = parse_wmic_username(wmic.value().standard_output)) {
    return *name;
  }
  return "";
}

}  // namespace halvenor
