#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvenor {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);

// Lenient decoding: characters outside the alphabet are skipped, decoding stops at the padding
// that completes a group, and a last group without its padding is an error.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace halvenor
