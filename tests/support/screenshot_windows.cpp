// The screen under Windows (and Wine): the desktop's device context, copied with BitBlt into a
// 24-bit DIB section.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/screenshot.h"
#include "support/windows/win32_test_support.h"

namespace halvenor::testing {

Result<RgbImage> capture_screen_area(int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) {
    return Result<RgbImage>::failure("nothing to capture: the area is " + std::to_string(width) +
                                     "x" + std::to_string(height));
  }
  // The virtual screen spans all monitors, and its origin is negative when one sits left of or
  // above the primary. With left -1280 and a total width of 3200, x -1280 still has -1280 + 3200 +
  // 1280 = 3200 columns to its right, so a negative x alone is no reason to refuse.
  const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int screen_width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int screen_height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (x < left || y < top || width > left + screen_width - x || height > top + screen_height - y) {
    return Result<RgbImage>::failure(
        "the area " + std::to_string(width) + "x" + std::to_string(height) + "+" +
        std::to_string(x) + "+" + std::to_string(y) + " leaves the " +
        std::to_string(screen_width) + "x" + std::to_string(screen_height) + " screen");
  }

  HDC screen = GetDC(nullptr);
  if (screen == nullptr) {
    return Result<RgbImage>::failure("GetDC gave no device context for the screen");
  }
  // From here on errors are stored in failure instead of returned, so that every path reaches the
  // releases at the end. A null memory context leaves bitmap null too, and both cases share one
  // error branch.
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // negative: the top row comes first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = memory != nullptr
                       ? CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0)
                       : nullptr;
  std::string failure;
  RgbImage image;
  if (bitmap == nullptr) {
    failure = "cannot make a bitmap of " + std::to_string(width) + "x" + std::to_string(height) +
              " (error " + std::to_string(GetLastError()) + ")";
  } else {
    HGDIOBJ previous = SelectObject(memory, bitmap);
    // CAPTUREBLT brings layered windows into the copy as well.
    if (!BitBlt(memory, 0, 0, width, height, screen, x, y, SRCCOPY | CAPTUREBLT)) {
      failure = "BitBlt from the screen failed (error " + std::to_string(GetLastError()) + ")";
    }
    // GetDIBits needs a bitmap that is not selected into a device context, and DeleteObject fails
    // on one that is, so the old bitmap goes back first.
    SelectObject(memory, previous);
    // GDI may hold drawing calls in a batch; this completes them before the pixels are read.
    GdiFlush();
    if (failure.empty()) {
      // Rows of a 24-bit DIB are padded to four bytes and hold blue, green, red.
      const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
      // A width of 5 takes 15 bytes of pixels and a stride of (15 + 3) & ~3 = 16; a width of 4
      // takes 12 and needs no padding.
      std::vector<std::uint8_t> rows(stride * static_cast<std::size_t>(height));
      // The negative height still in info makes row 0 of the buffer the top row, the order
      // RgbImage wants.
      if (GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), rows.data(), &info,
                    DIB_RGB_COLORS) != height) {
        failure = "GetDIBits read fewer rows than asked";
      } else {
        image.width = width;
        image.height = height;
        image.pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                             3);
        for (int row = 0; row < height; ++row) {
          // Each row starts from the stride, because after the last pixel of a row the pointer may
          // stand on padding.
          const std::uint8_t* in = rows.data() + stride * static_cast<std::size_t>(row);
          for (int column = 0; column < width; ++column, in += 3) {
            // Taken backwards, since RgbImage holds red first.
            image.pixels.push_back(in[2]);
            image.pixels.push_back(in[1]);
            image.pixels.push_back(in[0]);
          }
        }
      }
    }
    DeleteObject(bitmap);
  }
  // Reached with memory null when CreateCompatibleDC failed; the screen's context is released in
  // either case.
  if (memory != nullptr) {
    DeleteDC(memory);
  }
  ReleaseDC(nullptr, screen);
  if (!failure.empty()) {
    return Result<RgbImage>::failure(failure);
  }
  return Result<RgbImage>::success(std::move(image));
}

std::filesystem::path screenshot_path(const std::string& name) {
  // The build folder as the build host wrote it; under Wine a Unix path, reached through Wine's
  // own mapping to a drive.
  return host_program_path(HALVENOR_SCREENSHOT_DIR) / (name + ".png");
}

}  // namespace halvenor::testing
