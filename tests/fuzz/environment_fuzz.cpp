// The environment the agent reads: the X display name ($DISPLAY) read as the remote host of the
// session (the host is a part of the name, and local forms give none), and HALVENOR_DEBUG (on for
// 1, true or yes, blanks and case ignored).

#include <string>

#include "app/agent_main.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "platform/linux/linux_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  const std::string_view display = as_text(data, size);
  const std::string host = platform::remote_display_host(display);
  require(display.find(host) != std::string_view::npos, "the host is not part of the display name",
          host);
  const bool one_colon_first = display.starts_with(':') && display.rfind(':') == 0;
  if (one_colon_first || display.starts_with("unix/") || display.starts_with('/')) {
    require(host.empty(), "a local display counts as remote", host);
  }

  const std::string word = to_lower_ascii(trim(display));
  require(debug_requested(std::string(display)) == (word == "1" || word == "true" || word == "yes"),
          "HALVENOR_DEBUG is misread", display);
  return 0;
}
