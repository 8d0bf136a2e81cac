// Outside text on its way into a log line: the excerpt and the quoted literal never break a
// line, never hold a control character, stay valid UTF-8 and stay short; short printable text
// passes through unchanged.

#include <string>

#include "base/text.h"
#include "fuzz_support.h"

namespace halvenor::fuzzing {
namespace {

void require_log_safe(const std::string& shown, std::string_view what) {
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    require(byte >= 0x20 && byte != 0x7F, what, shown);
  }
  require(is_valid_utf8(shown), what, shown);
  // At most four bytes (an escape) per byte kept, quotes, and the note naming the length.
  require(shown.size() <= 4 * LOG_EXCERPT_LIMIT + 40, what, shown);
}

bool printable(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) ||
        (cp == 0xFFFD && pos - start == 1)) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace halvenor::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  const std::string_view text = as_text(data, size);
  const std::string excerpt = log_excerpt(text);
  require_log_safe(excerpt, "a log excerpt is not safe in a log line");
  if (text.size() <= LOG_EXCERPT_LIMIT && printable(text)) {
    require(excerpt == text, "short printable text is changed in a log excerpt", excerpt);
  }
  const std::string quoted = quoted_literal(text);
  require_log_safe(quoted, "a quoted literal is not safe in a log line");
  require(quoted.size() >= 2, "a quoted literal has no quotes", quoted);
  return 0;
}
