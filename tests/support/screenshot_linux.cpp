// The screen under X: the root window of the display in DISPLAY, read with XGetImage.

#include "support/screenshot.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <memory>
#include <string>

namespace halvenor::testing {
namespace {

// How far a channel mask is shifted, and how wide it is, to scale the channel to 8 bits.
struct Channel {
  int shift = 0;
  // Zero stands for a channel without a mask, which to_8_bits turns into 0.
  int bits = 0;
};

// Counts the zeros below the mask's lowest set bit, then the run of ones above them: 0xF800 gives
// shift 11 and bits 5. A zero mask has to return early, because the first loop would never meet a
// set bit.
Channel channel_of(unsigned long mask) {
  Channel channel;
  if (mask == 0) {
    return channel;
  }
  while ((mask & 1UL) == 0) {
    mask >>= 1;
    ++channel.shift;
  }
  while ((mask & 1UL) != 0) {
    mask >>= 1;
    ++channel.bits;
  }
  return channel;
}

// XDestroyImage is a macro; the deleter needs a function.
int destroy_image(XImage* image) {
  return XDestroyImage(image);
}

// Scales so that the channel's largest value becomes 255, with top / 2 added to round to the
// nearest. For 5 bits top is 31, so 31 gives 255 and 16 gives (4080 + 15) / 31 = 132; an 8-bit
// value comes out unchanged. Without the check for zero bits, top would be 0 and the division
// would fail.
std::uint8_t to_8_bits(unsigned long pixel, Channel channel) {
  if (channel.bits == 0) {
    return 0;
  }
  const unsigned long value = (pixel >> channel.shift) & ((1UL << channel.bits) - 1);
  const unsigned long top = (1UL << channel.bits) - 1;
  return static_cast<std::uint8_t>((value * 255 + top / 2) / top);
}

}  // namespace

Result<RgbImage> capture_screen_area(int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) {
    return Result<RgbImage>::failure("nothing to capture: the area is " + std::to_string(width) +
                                     "x" + std::to_string(height));
  }
  // A connection of its own: Tk's is not ours to use, and `update` has flushed its drawing.
  const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) {
    return Result<RgbImage>::failure("cannot open the X display named by DISPLAY");
  }
  const int screen = DefaultScreen(display.get());
  const int screen_width = DisplayWidth(display.get(), screen);
  const int screen_height = DisplayHeight(display.get(), screen);
  // XGetImage answers an area outside the root window with an X error, which by default ends the
  // process, so it is refused beforehand. The subtraction keeps x + width from overflowing: on a
  // screen 1920 wide, x 1900 leaves 20 columns and a width of 30 is refused.
  if (x < 0 || y < 0 || width > screen_width - x || height > screen_height - y) {
    return Result<RgbImage>::failure(
        "the area " + std::to_string(width) + "x" + std::to_string(height) + "+" +
        std::to_string(x) + "+" + std::to_string(y) + " leaves the " +
        std::to_string(screen_width) + "x" + std::to_string(screen_height) + " screen");
  }
  // Declared after display, so the image is freed before the connection closes.
  const std::unique_ptr<XImage, int (*)(XImage*)> shot(
      XGetImage(display.get(), RootWindow(display.get(), screen), x, y,
                static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap),
      destroy_image);
  if (!shot) {
    return Result<RgbImage>::failure("XGetImage gave nothing for the area");
  }
  const Visual* visual = DefaultVisual(display.get(), screen);
  // In these two classes a pixel holds separate red, green and blue fields that the masks can cut
  // out; in the others it is a single index or grey level.
  if (visual->c_class != TrueColor && visual->c_class != DirectColor) {
    return Result<RgbImage>::failure("only a true-colour screen can be captured");
  }
  // The image's own masks come first, and the visual's stand in where the image has none.
  const Channel red = channel_of(shot->red_mask != 0 ? shot->red_mask : visual->red_mask);
  const Channel green = channel_of(shot->green_mask != 0 ? shot->green_mask : visual->green_mask);
  const Channel blue = channel_of(shot->blue_mask != 0 ? shot->blue_mask : visual->blue_mask);

  RgbImage image;
  image.width = width;
  image.height = height;
  // Widened before multiplying, so the byte count is not computed in int.
  image.pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      // XGetPixel deals with the image's byte order and pixel size, so the masks apply to its
      // result directly.
      const unsigned long pixel = XGetPixel(shot.get(), column, row);
      image.pixels.push_back(to_8_bits(pixel, red));
      image.pixels.push_back(to_8_bits(pixel, green));
      image.pixels.push_back(to_8_bits(pixel, blue));
    }
  }
  return Result<RgbImage>::success(std::move(image));
}

std::filesystem::path screenshot_path(const std::string& name) {
  // Only names the file; the folder is created when write_png saves to it.
  return std::filesystem::path(HALVENOR_SCREENSHOT_DIR) / (name + ".png");
}

}  // namespace halvenor::testing
