// Base64 as the stored share password carries it: any text decodes or is refused, and decoded
// bytes encode to the canonical form that decodes back to them; any bytes encode and decode back.

#include <string>

#include "base/base64.h"
#include "fuzz_support.h"

namespace halvenor::fuzzing {
namespace {

void require_canonical(const std::string& encoded, std::size_t byte_count) {
  require(encoded.size() == (byte_count + 2) / 3 * 4, "an encoding has the wrong length", encoded);
  const auto padding = encoded.find('=');
  require(padding == std::string::npos || padding + 2 >= encoded.size(),
          "padding stands anywhere but at the end", encoded);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    require(alphabet || (c == '=' && i >= padding), "an encoding holds a foreign character",
            encoded);
  }
}

}  // namespace
}  // namespace halvenor::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  const std::string_view input = as_text(data, size);

  const std::string encoded = base64_encode(input);
  require_canonical(encoded, input.size());
  const auto decoded = base64_decode(encoded);
  require(decoded.has_value() && *decoded == input, "encoded bytes do not decode back", encoded);

  if (const auto bytes = base64_decode(input)) {
    require(bytes->size() <= input.size() * 3 / 4, "decoding gave more bytes than it could", input);
    const std::string again = base64_encode(*bytes);
    require_canonical(again, bytes->size());
    require(base64_decode(again) == bytes, "decoded bytes do not survive another round", again);
  }
  return 0;
}
