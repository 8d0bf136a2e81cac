#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json_text.h"

namespace halvenor {

// Whether the workstation must be locked. Dry-run wins over everything (also over tampering);
// then tampering, being outside the allowed period and being over the limit each call for it.
bool should_lock(bool dry_run, bool is_in_allowed_period, bool is_over_limit,
                 bool tamper_detected = false);

constexpr int DEFAULT_REMIND_BEFORE_MINUTES = 5;

// The release server's address, used as the update source when none is configured:
// "https://{host:port}/releases/halvenor-agent", the host and port chosen when building.
extern const std::string_view DEFAULT_HTTP_UPDATE_URL;

// A value read as a whole number: a whole number as itself, a boolean as 1 or 0, a real number
// cut toward zero, a text only when it is a whole decimal number with an optional sign (blanks
// around it are allowed). Values beyond the 64-bit range saturate. Nothing for anything else.
std::optional<std::int64_t> to_whole_number(const Json& value);

// The reminder lead in whole minutes, 1 to 30; anything else, or anything that is not a whole
// number (a missing value is null), gives 5.
int sanitize_remind_before(const Json& value);

}  // namespace halvenor
