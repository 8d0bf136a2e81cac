#include "platform/text_case.h"

#include <climits>
#include <clocale>
#include <cwchar>
#include <cwctype>

#include <locale.h>

#include "base/text.h"

namespace halvenor::platform {
namespace {

// The C library knows the case of every Unicode character only under a UTF-8 locale; which
// one does not matter for the mapping, and C.UTF-8 comes with the C library itself.
locale_t utf8_locale() {
  static const locale_t locale = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
      if (locale_t found = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) {
        return found;
      }
    }
    return static_cast<locale_t>(nullptr);
  }();
  return locale;
}

// Switches the calling thread to a locale for as long as it lives; other threads keep theirs.
class ThreadLocale {
 public:
  explicit ThreadLocale(locale_t locale) : previous_(uselocale(locale)) {}
  ~ThreadLocale() { uselocale(previous_); }
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;

 private:
  locale_t previous_;
};

}  // namespace

std::string lower_case(std::string_view utf8) {
  const locale_t locale = utf8_locale();
  if (locale == nullptr) {
    return to_lower_ascii(utf8);  // without a UTF-8 locale only ASCII has a known case
  }
  // Decoding and encoding by the same locale, so that the C library does all of UTF-8.
  const ThreadLocale in_utf8(locale);
  std::string out;
  out.reserve(utf8.size());
  std::mbstate_t state{};
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    wchar_t character = 0;
    std::size_t used = std::mbrtowc(&character, utf8.data() + pos, utf8.size() - pos, &state);
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
      out.push_back(utf8[pos]);  // a byte that is not UTF-8 passes through unchanged
      ++pos;
      state = std::mbstate_t{};
      continue;
    }
    if (used == 0) {
      used = 1;  // an embedded NUL
    }
    pos += used;
    const wint_t lower = towlower_l(static_cast<wint_t>(character), locale);
    char encoded[MB_LEN_MAX];
    std::mbstate_t out_state{};
    const std::size_t length = std::wcrtomb(encoded, static_cast<wchar_t>(lower), &out_state);
    if (length == static_cast<std::size_t>(-1)) {
      out.append(utf8.data() + pos - used, used);
    } else {
      out.append(encoded, length);
    }
  }
  return out;
}

}  // namespace halvenor::platform
