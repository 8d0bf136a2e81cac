#include "forms.h"

#include "fuzz_support.h"

namespace halvenor::fuzzing {
namespace {

// nlohmann's one-line dump has no blank after "," and ":"; the agent's one-line forms have one.
std::string spaced(std::string_view compact) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    out.push_back(c);
    if (in_string) {
      if (c == '\\') {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == ':') {
      out.push_back(' ');
    }
  }
  return out;
}

}  // namespace

std::string independent_text(const Json& value, JsonStyle style) {
  if (style.indent >= 0) {
    return value.dump(style.indent, ' ', style.ascii_only);
  }
  return spaced(value.dump(-1, ' ', style.ascii_only));
}

void require_file_form(std::string_view text) {
  Json parsed;
  try {
    parsed = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    require(false, "a written file is not JSON", text);
  }
  require(text == independent_text(parsed, JsonStyle::file()),
          "a written file is not in the file form", text);
}

}  // namespace halvenor::fuzzing
