/*
 * Turns secrets into a prefixed Base64 text and back, leaving the encryption itself to the
 * platform's protector; neither direction calls the protector for an empty text.
 */
#include "config/agent_crypto.h"

#include "base/base64.h"
#include "base/text.h"

namespace halvenor {

std::optional<std::string> encrypt(platform::SecretProtector& protector,
                                   std::string_view plaintext) {
  if (plaintext.empty()) {
    return std::string();
  }
  const auto blob = protector.protect(plaintext);
  if (!blob) {
    return std::nullopt;
  }
  return std::string(PROTECTED_PREFIX) + base64_encode(blob.value());
}

std::string decrypt(platform::SecretProtector& protector, std::string_view stored) {
  if (stored.empty()) {
    return "";
  }
  if (!stored.starts_with(PROTECTED_PREFIX)) {
    return std::string(stored);
  }
  // The prefix has to come off before decoding: for "dpapi:QUJD" only "QUJD" is Base64, and it
  // gives the three bytes to unprotect.
  const auto blob = base64_decode(stored.substr(PROTECTED_PREFIX.size()));
  if (!blob) {
    return "";
  }
  const auto clear = protector.unprotect(*blob);
  if (!clear || !is_valid_utf8(clear.value())) {
    return "";
  }
  return clear.value();
}

}  // namespace halvenor
