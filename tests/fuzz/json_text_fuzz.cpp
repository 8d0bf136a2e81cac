// The JSON reader every file and answer goes through, and the writer of the three forms: a text
// the reader takes is written in each form, the written text must be exactly that form (as an
// independent writer gives it) and must read back to the same value.

#include <string>
#include <utility>
#include <vector>

#include "base/json_text.h"
#include "base/number.h"
#include "base/text.h"
#include "forms.h"
#include "fuzz_support.h"

namespace halvenor::fuzzing {
namespace {

// How deep lists and objects nest in a parsed value, without recursion.
std::size_t depth_of(const Json& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) {
      continue;
    }
    deepest = std::max(deepest, depth + 1);
    for (const auto& item : *value) {
      pending.emplace_back(&item, depth + 1);
    }
  }
  return deepest;
}

void require_number_reads_back(const Json& value) {
  const auto number = Number::from_json(value);
  require(number.has_value() == value.is_number(), "a JSON number is not a Number");
  if (!number) {
    return;
  }
  const std::string text = number->text();
  require(to_json_text(number->to_json(), JsonStyle::payload()) == text,
          "a number's log text and its JSON text differ", text);
  const auto again = parse_json_text(text);
  require(again.ok(), "a number's text does not read back", text);
  require(Number::from_json(again.value()) == number, "a number's text reads back different", text);
}

}  // namespace
}  // namespace halvenor::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  const std::string_view text = as_text(data, size);
  const auto parsed = parse_json_text(text);
  const bool accepted_by_nlohmann = Json::accept(text);
  if (!parsed) {
    require(parsed.error().size() < 1000, "a parse failure carries more than an excerpt",
            parsed.error());
    // Only the agent's own limits may refuse what nlohmann takes.
    require(!accepted_by_nlohmann || text.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(text) ||
                parsed.error().starts_with("the JSON nests deeper than"),
            "a JSON text is refused without a reason", parsed.error());
    return 0;
  }
  require(accepted_by_nlohmann, "a text nlohmann refuses was read as JSON", text);
  require(is_valid_utf8(text), "a text that is not UTF-8 was read as JSON", text);
  const Json& value = parsed.value();
  require(depth_of(value) <= MAX_JSON_DEPTH, "a value nests deeper than the limit", text);
  (void)json_truth_value(value);
  require_number_reads_back(value);

  for (const JsonStyle style : {JsonStyle::file(), JsonStyle::payload(), JsonStyle::detail()}) {
    const std::string written = to_json_text(value, style);
    require(same_layout(written, independent_text(value, style)),
            "a written text is not in its form", written);
    if (style.indent < 0) {
      require(written.find('\n') == std::string::npos, "a one-line form has a line break", written);
    }
    if (style.ascii_only) {
      for (const char c : written) {
        require(static_cast<unsigned char>(c) < 0x7F, "the payload form has a non-ASCII byte",
                written);
      }
    }
    const auto again = parse_json_text(written);
    require(again.ok(), "a written text does not read back", written);
    require(again.value() == value, "a written text reads back as another value", written);
    require(to_json_text(again.value(), style) == written,
            "a written text is written differently the second time", written);
  }
  return 0;
}
