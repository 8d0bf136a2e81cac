/*
 * Turns the name of a Tk window into a PNG by asking Tk for the window's place and size and then
 * reading that rectangle from the screen itself. The first step that fails ends the call with its
 * reason, so no file is begun unless the window was showing and its area could be read.
 */
#include "support/screenshot.h"

#include <charconv>
#include <string_view>
#include <system_error>

namespace halvenor::testing {
namespace {

// The whole text has to be used up: "12px" stops at the p and is refused, as are an empty text and
// a number too large for int. A minus sign is accepted, since a window can start left of or above
// the screen's origin.
Result<int> whole_number(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return Result<int>::failure("not a whole number: \"" + std::string(text) + "\"");
  }
  return Result<int>::success(value);
}

}  // namespace

Result<void> save_window_screenshot(tk::Interpreter& tk, const std::string& window,
                                    const std::filesystem::path& png) {
  // `update` draws whatever is pending and flushes it to the display server, so the screen
  // holds the window as Tk last drew it before it is read from another connection.
  if (auto updated = tk.try_call({"update"}); !updated.ok()) {
    return Result<void>::failure(updated.error());
  }
  // Asked before viewable because Tk answers 0 here for an unknown window, where the other winfo
  // queries raise an error.
  if (auto exists = tk.try_call({"winfo", "exists", window});
      !exists.ok() || exists.value() != "1") {
    return Result<void>::failure("there is no window " + window);
  }
  // An unmapped window still has a geometry, and its area would show whatever else is on the
  // screen there.
  if (auto viewable = tk.try_call({"winfo", "viewable", window});
      !viewable.ok() || viewable.value() != "1") {
    return Result<void>::failure("the window " + window + " is not on the screen");
  }
  // Filled in the order capture_screen_area takes its arguments: x, y, width, height.
  int geometry[4] = {};
  const char* const fields[4] = {"rootx", "rooty", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto answer = tk.try_call({"winfo", fields[i], window});
    if (!answer.ok()) {
      return Result<void>::failure(answer.error());
    }
    auto number = whole_number(answer.value());
    if (!number.ok()) {
      return Result<void>::failure("winfo " + std::string(fields[i]) + ": " + number.error());
    }
    geometry[i] = number.value();
  }
  auto image = capture_screen_area(geometry[0], geometry[1], geometry[2], geometry[3]);
  if (!image.ok()) {
    return Result<void>::failure(image.error());
  }
  return write_png(image.value(), png);
}

}  // namespace halvenor::testing
