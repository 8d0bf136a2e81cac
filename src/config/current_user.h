#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace halvenor {

inline constexpr double USERNAME_TIMEOUT_SECONDS = 5.0;

// What `whoami` printed, as an account name: the part after the last backslash of a
// domain-qualified name, or the text itself; nothing when it is empty or an error message.
std::optional<std::string> parse_whoami_output(std::string_view output);
// What `wmic computersystem get username` printed: the line after the column header, without
// its domain, even when it is blank; nothing when there is no such line.
std::optional<std::string> parse_wmic_username(std::string_view output);

// The current Windows account name without domain, or "" when no tool gave one.
std::string get_current_username(platform::ProcessRunner& processes);

}  // namespace halvenor
