#pragma once

// The written JSON forms as a second writer gives them: nlohmann's own dump with the layout of
// each form, independent of the agent's writer.

#include <string>
#include <string_view>

#include "base/json_text.h"

namespace halvenor::fuzzing {

// The text of `value` in `style` as nlohmann writes it. Its real numbers use the same exponent
// thresholds but Grisu digits, which read back the same but are not always the shortest
// (70851e16 comes out as 7.085100000000001e+20), so texts are compared with same_layout.
std::string independent_text(const Json& value, JsonStyle style);

// Whether two JSON texts are the same byte for byte, except that a real number may be written
// with other digits for the same value (the number_text target holds the agent's digits to the
// shortest form).
bool same_layout(std::string_view ours, std::string_view theirs);

// Requires that `text` is a JSON file in the file form: parsed, it is written exactly so.
void require_file_form(std::string_view text);

}  // namespace halvenor::fuzzing
