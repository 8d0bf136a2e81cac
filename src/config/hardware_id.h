#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/hardware_id_source.h"
#include "platform/process.h"

namespace halvenor {

// How long one identifier tool may run.
inline constexpr double HARDWARE_ID_TIMEOUT_SECONDS = 5.0;

// The platform says which ways of finding the identifier exist (HardwareIdSource); these run
// them in order and read what they give.
// Parsers of what the hardware identifier methods give; each answers the identifier in lower
// case, or nothing when the text does not qualify. Line ends are already LF.
std::optional<std::string> parse_wmic_uuid(std::string_view output);
std::optional<std::string> parse_powershell_uuid(std::string_view output);
std::optional<std::string> parse_uuid_file(std::string_view content);
std::optional<std::string> parse_machine_id(std::string_view content);

// The machine's hardware identifier in lower case, or "" when no method gives one.
std::string get_hardware_id(platform::ProcessRunner& processes,
                            const platform::HardwareIdSource& source);

}  // namespace halvenor
