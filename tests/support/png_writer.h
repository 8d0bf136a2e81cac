// A PNG encoder small enough to keep in the test tree: 8-bit RGB, no interlacing, the image data
// in stored (uncompressed) deflate blocks. Screenshots of test windows are its only use, so size
// on disk matters less than having no library to link in both builds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvenor::testing {

// An image as rows of pixels, top row first, three bytes (red, green, blue) per pixel.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3 bytes
};

// The checksums of PNG chunks (CRC-32, polynomial 0xEDB88320) and of zlib streams (Adler-32).
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);
std::uint32_t adler32(std::string_view bytes, std::uint32_t adler = 1);

// The whole PNG file. Fails when the size is not positive, too large for one image (PNG's limit
// of 2^31 - 1 per side; here also bounded so the data stays below 1 GiB), or does not match the
// pixel count.
Result<std::string> encode_png(const RgbImage& image);
// encode_png, written to `path` (its folder is created).
Result<void> write_png(const RgbImage& image, const std::filesystem::path& path);

// Reads back a PNG as encode_png writes it: 8-bit RGB, not interlaced, rows of filter type 0,
// image data in stored deflate blocks. Every chunk CRC, the zlib header, each stored block's
// length check and the Adler-32 are verified; anything else is refused with the reason.
Result<RgbImage> decode_png(std::string_view png);
Result<RgbImage> read_png(const std::filesystem::path& path);

}  // namespace halvenor::testing
