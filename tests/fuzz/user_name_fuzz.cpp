// What `whoami` and `wmic computersystem get username` print, read as the account name through
// the agent's probe (the tools are fakes that print the input), and the case folding that
// compares the name with the target user.

#include <string>

#include "base/text.h"
#include "config/current_user.h"
#include "fuzz_support.h"
#include "platform/text_case.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  static const bool logging_ready = (quiet_checked_logging(), true);
  (void)logging_ready;
  const std::string_view output = as_text(data, size);

  const auto whoami = parse_whoami_output(output);
  if (whoami) {
    require(whoami->find('\\') == std::string::npos, "an account name keeps its domain", *whoami);
    if (output.find('\\') == std::string_view::npos) {
      require(!whoami->empty() && *whoami == trim(output) && !whoami->starts_with("ERROR"),
              "whoami's plain answer is not the name itself", *whoami);
    }
  } else {
    require(trim(output).empty() || trim(output).starts_with("ERROR"),
            "a plain whoami answer is refused", output);
  }
  const auto wmic = parse_wmic_username(output);
  if (wmic) {
    require(wmic->find('\\') == std::string::npos, "an account name keeps its domain", *wmic);
    // The part after the last backslash of a trimmed line: no line end, and the tail of the
    // output's text.
    require(wmic->find_first_of("\r\n") == std::string::npos, "an account name spans lines", *wmic);
    require(output.find(*wmic) != std::string_view::npos, "an account name is not in the output",
            *wmic);
  }

  // Through the probe: whoami first, wmic when whoami gives nothing.
  testing::FakeProcessRunner processes;
  processes.answer("whoami", std::string(output));
  processes.answer("wmic", std::string(output));
  const std::string name = get_current_username(processes);
  require(name == (whoami ? *whoami : wmic.value_or("")), "the probe does not give the parsed name",
          name);

  const std::string lower = platform::lower_case(output);
  if (is_valid_utf8(output)) {
    require(is_valid_utf8(lower), "case folding breaks UTF-8", lower);
  }
  require(platform::lower_case(lower) == lower, "case folding is not stable", lower);
  return 0;
}
