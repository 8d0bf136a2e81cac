// The stored share password ("dpapi:" + Base64 of the protected bytes) as config.json may hold
// it, read back through the real Linux protection; and any text protected and read back.

#include <string>

#include "base/text.h"
#include "config/agent_crypto.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  static FuzzPlatform platform;
  const std::string_view text = as_text(data, size);
  platform::SecretProtector& secrets = *platform.secrets;

  const std::string stored = std::string(PROTECTED_PREFIX) + std::string(text);
  const std::string clear = decrypt(secrets, stored);
  require(is_valid_utf8(clear), "a read password is not UTF-8", clear);
  (void)secrets.unprotect(text);

  if (!text.empty() && is_valid_utf8(text)) {
    const auto protected_form = encrypt(secrets, text);
    require(protected_form.has_value() && protected_form->starts_with(PROTECTED_PREFIX),
            "a password could not be protected");
    require(decrypt(secrets, *protected_form) == text, "a protected password does not read back",
            *protected_form);
  }
  return 0;
}
