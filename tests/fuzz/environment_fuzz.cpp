// The environment the agent reads: the X display name ($DISPLAY) read as the remote host of the
// session (local forms give none), and HALVENOR_DEBUG (on for 1, true or yes, blanks and case
// ignored).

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
  // A local socket, named by its path or by the "unix" protocol, is no remote session (":0"
  // gives no host by the way the name is split, so it needs no check here).
  if (display.starts_with("unix/") || display.starts_with('/')) {
    require(host.empty(), "a local display counts as remote", host);
  }

  const std::string word = to_lower_ascii(trim(display));
  require(debug_requested(std::string(display)) == (word == "1" || word == "true" || word == "yes"),
          "HALVENOR_DEBUG is misread", display);
  return 0;
}
