// The stored share password on its way to DPAPI and back, as the Windows agent reads it. Only
// CryptUnprotectData itself is Windows's: the agent's own part is the stored form ("dpapi:" and
// the Base64 of the blob) unwrapped into the blob handed to the system, and what it does with
// whatever the system answers. Here a stand-in answers as DPAPI may for a damaged or foreign
// blob: it refuses, or it gives back any bytes at all, which the agent must take only as UTF-8.
//
// The first byte says whether the system refuses and whether the stored value carries the
// prefix, the second how many of the following bytes the system gives back; the rest is the
// stored value.

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/text.h"
#include "config/agent_crypto.h"
#include "fuzz_support.h"

namespace halvenor::fuzzing {
namespace {

class SystemStandIn final : public platform::SecretProtector {
 public:
  bool refuses = false;
  std::string clear;  // what unprotect gives back
  std::string blob;   // what protect gives back
  std::vector<std::string> asked;

  Result<std::string> protect(std::string_view clear_bytes) override {
    clear = std::string(clear_bytes);
    return Result<std::string>::success(blob);
  }
  Result<std::string> unprotect(std::string_view given) override {
    asked.emplace_back(given);
    if (refuses) {
      return Result<std::string>::failure("cannot unprotect data: The data is invalid. (error 13)");
    }
    return Result<std::string>::success(clear);
  }
};

}  // namespace
}  // namespace halvenor::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  if (size < 2) {
    return 0;
  }
  SystemStandIn system;
  system.refuses = (data[0] & 1) != 0;
  const bool prefixed = (data[0] & 2) == 0;
  const std::size_t given = std::min<std::size_t>(data[1], size - 2);
  system.clear = std::string(as_text(data + 2, given));
  const std::string_view rest = as_text(data + 2 + given, size - 2 - given);
  const std::string stored =
      (prefixed ? std::string(PROTECTED_PREFIX) : std::string()) + std::string(rest);

  const std::string read = decrypt(system, stored);
  if (!stored.starts_with(PROTECTED_PREFIX)) {
    // An older clear-text value (or none) never reaches the system.
    require(system.asked.empty(), "a clear-text value was handed to DPAPI", stored);
    require(read == stored, "a clear-text value does not come back as it is", read);
    return 0;
  }
  const auto blob = base64_decode(std::string_view(stored).substr(PROTECTED_PREFIX.size()));
  if (!blob) {
    require(system.asked.empty(), "a value that is not Base64 was handed to DPAPI", stored);
    require(read.empty(), "a value that is not Base64 reads as a password", read);
    return 0;
  }
  require(system.asked.size() == 1 && system.asked[0] == *blob,
          "DPAPI is not handed exactly the stored blob", stored);
  require(is_valid_utf8(read), "a password read through DPAPI is not UTF-8", read);
  const bool usable = !system.refuses && is_valid_utf8(system.clear);
  require(read == (usable ? system.clear : std::string()),
          "the password read is not what DPAPI gave back, or is what it refused", read);

  // The other way: the blob the system makes is stored so that it reads back.
  if (!system.clear.empty() && is_valid_utf8(system.clear) && !system.refuses) {
    const std::string clear = system.clear;
    system.blob = *blob;
    const auto protected_form = encrypt(system, clear);
    require(protected_form.has_value() && protected_form->starts_with(PROTECTED_PREFIX),
            "a password DPAPI protected is not stored");
    system.asked.clear();
    require(decrypt(system, *protected_form) == clear && system.asked.size() == 1 &&
                system.asked[0] == *blob,
            "a stored blob is not handed back to DPAPI as it was", *protected_form);
  }
  return 0;
}
