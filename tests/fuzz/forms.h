#pragma once

// The written JSON forms as a second writer gives them: nlohmann's own dump with the layout of
// each form, independent of the agent's writer.

#include <string>
#include <string_view>

#include "base/json_text.h"

namespace halvenor::fuzzing {

// The text of `value` in `style` as nlohmann writes it (its numbers use the same shortest
// round-trip digits and the same exponent thresholds).
std::string independent_text(const Json& value, JsonStyle style);

// Requires that `text` is a JSON file in the file form: parsed, it is written exactly so.
void require_file_form(std::string_view text);

}  // namespace halvenor::fuzzing
