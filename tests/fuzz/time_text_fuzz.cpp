// The UTC instant text: a time the reader takes is written in the instant form and reads back as
// the same moment; any moment the clock can hold is written in that form and reads back to the
// microsecond, or is refused when the microsecond cannot be held. The whole input is read as
// text; its first eight bytes are also a moment on the system clock.

#include <chrono>
#include <cstring>
#include <limits>
#include <regex>
#include <string>

#include "base/time_text.h"
#include "fuzz_support.h"

namespace halvenor::fuzzing {
namespace {

using namespace std::chrono;

const std::regex& instant_form() {
  static const std::regex form(
      R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{6})?\+00:00)");
  return form;
}

void require_written_form(UtcTime moment) {
  const std::string text = format_utc_instant(moment);
  require(std::regex_match(text, instant_form()), "an instant is not in its form", text);
  require(text.find(".000000") == std::string::npos, "a zero fraction is written", text);
  const std::string day = service_day(moment);
  static const std::regex day_form(R"([0-9]{4}-[0-9]{2}-[0-9]{2})");
  require(std::regex_match(day, day_form), "a service day is not a date", day);
  (void)format_log_time(moment);
}

}  // namespace
}  // namespace halvenor::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  using namespace std::chrono;

  const std::string_view text = as_text(data, size);
  if (const auto moment = parse_iso_instant(text)) {
    require_written_form(*moment);
    const std::string written = format_utc_instant(*moment);
    require(parse_iso_instant(written) == moment, "a read instant does not read back", written);
  }

  if (size >= sizeof(std::int64_t)) {
    std::int64_t ticks = 0;
    std::memcpy(&ticks, data, sizeof ticks);
    const UtcTime moment{UtcTime::duration{ticks}};
    require_written_form(moment);
    const std::string written = format_utc_instant(moment);
    // The microsecond the text names, which the clock may not reach at its ends.
    const auto micros = floor<microseconds>(moment).time_since_epoch().count();
    constexpr auto per_micro = duration_cast<UtcTime::duration>(microseconds{1}).count();
    constexpr auto lowest = std::numeric_limits<UtcTime::rep>::min() / per_micro;
    const auto back = parse_iso_instant(written);
    if (micros < lowest) {
      require(!back.has_value(), "an instant the clock cannot hold was read", written);
    } else {
      require(back.has_value(), "a written instant is refused", written);
      require(*back == time_point_cast<UtcTime::duration>(floor<microseconds>(moment)),
              "a written instant reads back as another moment", written);
    }
  }
  return 0;
}
