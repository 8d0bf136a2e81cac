// Pictures of real Tk windows: the screen where a window sits, saved as PNG and read back, shows
// the colours the window was given, in the places it put them.

#include "support/screenshot.h"

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/png_writer.h"
#include "support/ui_display.h"
#include "ui/tk/tk_interpreter.h"

namespace halvenor::testing {
namespace {

struct Rgb {
  std::uint8_t red, green, blue;
  bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "rgb(" << int(c.red) << ", " << int(c.green) << ", " << int(c.blue) << ")";
}

Rgb pixel_at(const RgbImage& image, int x, int y) {
  const std::size_t at = (std::size_t(y) * std::size_t(image.width) + std::size_t(x)) * 3;
  return Rgb{image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]};
}

constexpr Rgb kRed{0xFF, 0x00, 0x00};
constexpr Rgb kBlue{0x00, 0x00, 0xFF};
constexpr Rgb kWhite{0xFF, 0xFF, 0xFF};

class Screenshot : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_ui_display();
    auto made = tk::Interpreter::create();
    ASSERT_TRUE(made.ok()) << made.error();
    tk = std::move(made).value();
    // 240x120 at a fixed place: a red frame on the left half, a blue label with white text on
    // the right half.
    tk->call({"wm", "geometry", ".", "240x120+40+50"});
    tk->call({"frame", ".red", "-background", "#FF0000", "-borderwidth", "0", "-highlightthickness",
              "0"});
    tk->call({"place", ".red", "-x", "0", "-y", "0", "-width", "120", "-height", "120"});
    tk->call({"label", ".blue", "-background", "#0000FF", "-foreground", "#FFFFFF", "-text", "WWWW",
              "-font", "TkDefaultFont 16 bold", "-borderwidth", "0", "-highlightthickness", "0"});
    tk->call({"place", ".blue", "-x", "120", "-y", "0", "-width", "120", "-height", "120"});
    tk->call({"raise", "."});
    tk->call({"update"});
  }
  std::unique_ptr<tk::Interpreter> tk;
};

TEST_F(Screenshot, TheWholeWindowShowsItsColoursInPlace) {
  const auto path = screenshot_path("screenshot_whole_window");
  const auto saved = save_window_screenshot(*tk, ".", path);
  ASSERT_TRUE(saved.ok()) << saved.error();
  const auto image = read_png(path);
  ASSERT_TRUE(image.ok()) << image.error();
  ASSERT_EQ(image.value().width, 240);
  ASSERT_EQ(image.value().height, 120);
  // The frame's corners and middle, and the label's corners, away from its text.
  for (const auto& [x, y] : {std::pair{0, 0}, {119, 0}, {0, 119}, {119, 119}, {60, 60}}) {
    EXPECT_EQ(pixel_at(image.value(), x, y), kRed) << "at " << x << "," << y;
  }
  for (const auto& [x, y] : {std::pair{120, 0}, {239, 0}, {120, 119}, {239, 119}}) {
    EXPECT_EQ(pixel_at(image.value(), x, y), kBlue) << "at " << x << "," << y;
  }
  // The text is drawn: white pixels on the label and nowhere on the frame.
  int white_on_label = 0;
  int white_on_frame = 0;
  for (int y = 0; y < 120; ++y) {
    for (int x = 0; x < 240; ++x) {
      if (pixel_at(image.value(), x, y) == kWhite) {
        ++(x < 120 ? white_on_frame : white_on_label);
      }
    }
  }
  EXPECT_GT(white_on_label, 20);
  EXPECT_EQ(white_on_frame, 0);
}

TEST_F(Screenshot, AChildWindowIsTakenAtItsOwnPlace) {
  const auto path = screenshot_path("screenshot_child_window");
  const auto saved = save_window_screenshot(*tk, ".red", path);
  ASSERT_TRUE(saved.ok()) << saved.error();
  const auto image = read_png(path);
  ASSERT_TRUE(image.ok()) << image.error();
  ASSERT_EQ(image.value().width, 120);
  ASSERT_EQ(image.value().height, 120);
  for (int y = 0; y < 120; y += 7) {
    for (int x = 0; x < 120; x += 7) {
      ASSERT_EQ(pixel_at(image.value(), x, y), kRed) << "at " << x << "," << y;
    }
  }
}

TEST_F(Screenshot, AWindowNotOnTheScreenIsRefused) {
  const auto missing = save_window_screenshot(*tk, ".nothing", screenshot_path("unused_missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find(".nothing"), std::string::npos) << missing.error();

  tk->call({"wm", "withdraw", "."});
  const auto hidden = save_window_screenshot(*tk, ".", screenshot_path("unused_hidden"));
  ASSERT_FALSE(hidden.ok());
  EXPECT_NE(hidden.error().find("not on the screen"), std::string::npos) << hidden.error();
}

TEST_F(Screenshot, AnAreaOffTheScreenIsRefused) {
  EXPECT_FALSE(capture_screen_area(-5, 0, 10, 10).ok());
  EXPECT_FALSE(capture_screen_area(0, 0, 0, 10).ok());
  EXPECT_FALSE(capture_screen_area(0, 0, 100000, 10).ok());
  // Where the window manager (if any) put the window, not where it was asked to go.
  const int x = std::stoi(tk->call({"winfo", "rootx", "."}));
  const int y = std::stoi(tk->call({"winfo", "rooty", "."}));
  const auto corner = capture_screen_area(x, y, 2, 2);
  ASSERT_TRUE(corner.ok()) << corner.error();
  EXPECT_EQ(pixel_at(corner.value(), 0, 0), kRed);
}

}  // namespace
}  // namespace halvenor::testing
