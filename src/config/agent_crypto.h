#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_protector.h"

namespace halvenor {

// The stored form of a protected value starts with this prefix; anything else is an older
// clear-text value.
inline constexpr std::string_view PROTECTED_PREFIX = "dpapi:";

// The protected form of a text ("dpapi:" + Base64 of the protected UTF-8 bytes); an empty text
// stays empty. Nothing when protection is not possible: the caller then stores nothing, never
// the clear text.
std::optional<std::string> encrypt(platform::SecretProtector& protector,
                                   std::string_view plaintext);

// The clear text of a stored value: "" for an empty value, an unprefixed value unchanged, and ""
// when a protected value cannot be read (bad Base64, another account's blob, not UTF-8).
std::string decrypt(platform::SecretProtector& protector, std::string_view stored);

}  // namespace halvenor
