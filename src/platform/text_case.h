#pragma once

#include <string>
#include <string_view>

namespace halvenor::platform {

// The text in lower case by the system's own Unicode case mapping, one character to one
// (U+0130 "İ" gives "i", full-width "Ａ" gives "ａ", "Ά" gives "ά"); characters without a lower
// case stay as they are. For comparing account names whatever their letter case.
std::string lower_case(std::string_view utf8);

}  // namespace halvenor::platform
