// Pictures that the UI tests keep for a person to look at, each checked for what it must show.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/bounded_wait.h"
#include "support/png_writer.h"
#include "support/screenshot.h"
#include "ui/tk/tk_interpreter.h"

namespace halvenor::testing {

// Whether some pixel of the picture is `color` ("#RRGGBB"), each channel within `tolerance`.
inline bool shows_color(const RgbImage& image, const std::string& color, int tolerance = 8) {
  const long value = std::strtol(color.c_str() + 1, nullptr, 16);
  const int want[3] = {static_cast<int>((value >> 16) & 0xFF),
                       static_cast<int>((value >> 8) & 0xFF), static_cast<int>(value & 0xFF)};
  for (std::size_t i = 0; i + 2 < image.pixels.size(); i += 3) {
    bool close = true;
    for (int channel = 0; channel < 3 && close; ++channel) {
      close = std::abs(image.pixels[i + channel] - want[channel]) <= tolerance;
    }
    if (close) {
      return true;
    }
  }
  return false;
}

// Saves the screen area of a Tk window under the build folder's screenshots/ as `name`.png and
// reads it back. Tk has drawn once `update` returns, but the screen may show it a moment later
// (under Wine the desktop is redrawn on its own schedule): with `drawn`, the picture is taken
// again until it holds, within the tests' limit, and the last one taken is kept either way.
inline RgbImage keep_window_picture(tk::Interpreter& tk, const std::string& window,
                                    const std::string& name,
                                    const std::function<bool(const RgbImage&)>& drawn = {}) {
  const auto path = screenshot_path(name);
  RgbImage picture;
  wait_until(
      [&] {
        const Result<void> saved = save_window_screenshot(tk, window, path);
        Result<RgbImage> read =
            saved.ok() ? read_png(path) : Result<RgbImage>::failure(saved.error());
        if (!read.ok()) {
          ADD_FAILURE() << read.error();
          return true;
        }
        picture = std::move(read).value();
        return !drawn || drawn(picture);
      },
      kWaitLimit, std::chrono::milliseconds(50));
  return picture;
}

// The whole screen, for windows that are not Tk's own (the system's message box on Windows).
inline RgbImage keep_screen_picture(tk::Interpreter& tk, const std::string& name) {
  tk.call({"update"});
  const int width = std::stoi(tk.call({"winfo", "screenwidth", "."}));
  const int height = std::stoi(tk.call({"winfo", "screenheight", "."}));
  Result<RgbImage> captured = capture_screen_area(0, 0, width, height);
  EXPECT_TRUE(captured.ok()) << captured.error();
  if (!captured.ok()) {
    return RgbImage{};
  }
  const Result<void> written = write_png(captured.value(), screenshot_path(name));
  EXPECT_TRUE(written.ok()) << written.error();
  return std::move(captured).value();
}

}  // namespace halvenor::testing
