// Pictures of Tk windows for UI tests: what is on the screen where a window sits, saved as PNG
// under the build folder so that a person can look at what a test saw.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "support/png_writer.h"
#include "ui/tk/tk_interpreter.h"

namespace halvenor::testing {

// The screen's pixels in a rectangle given in screen coordinates (X's root window on Linux, the
// desktop on Windows). Fails when there is no screen to read or the rectangle leaves it.
Result<RgbImage> capture_screen_area(int x, int y, int width, int height);

// Brings `window` up to date (`update`), asks Tk where it sits on the screen and how large it
// is, and saves that area of the screen to `png`. Another window on top shows in the picture,
// as it would to a person.
Result<void> save_window_screenshot(tk::Interpreter& tk, const std::string& window,
                                    const std::filesystem::path& png);

// Where a test keeps the picture called `name`: <build folder>/screenshots/<name>.png.
std::filesystem::path screenshot_path(const std::string& name);

}  // namespace halvenor::testing
