// The PNG writer of the test tree: its checksums against published values, its bytes against a
// file made with zlib (Python's zlib.compress at level 0 and zlib.crc32), and the reader that
// checks every CRC, length and checksum on the way back.

#include "support/png_writer.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace halvenor::testing {
namespace {

// 2x2: red, green / blue, #102030. Made outside this code with zlib, so the writer is held to
// what a standard encoder produces for stored blocks, not to its own reader.
const std::string kTwoByTwo(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52"
    "\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00\x00\x00\xfd\xd4\x9a"
    "\x73\x00\x00\x00\x19\x49\x44\x41\x54\x78\x01\x01\x0e\x00\xf1\xff"
    "\x00\xff\x00\x00\x00\xff\x00\x00\x00\x00\xff\x10\x20\x30\x1a\x94"
    "\x03\x5e\x3d\x46\x06\x70\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42"
    "\x60\x82",
    82);

RgbImage two_by_two() {
  return RgbImage{2, 2, {0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0x10, 0x20, 0x30}};
}

// A picture whose every byte depends on its place, so a row or block put in the wrong spot shows.
RgbImage pattern(int width, int height) {
  RgbImage image{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.pixels.push_back(static_cast<std::uint8_t>(x * 7 + y));
      image.pixels.push_back(static_cast<std::uint8_t>(y * 13 + x / 3));
      image.pixels.push_back(static_cast<std::uint8_t>((x ^ y) + 1));
    }
  }
  return image;
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[at + std::size_t(i)] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
  }
}

TEST(PngChecksums, MatchPublishedValues) {
  EXPECT_EQ(crc32(""), 0x00000000U);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926U);
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339U);
  EXPECT_EQ(crc32("IEND"), 0xAE426082U);
  EXPECT_EQ(adler32(""), 1U);
  EXPECT_EQ(adler32("Wikipedia"), 0x11E60398U);
  // Carried on from a running value, as over several blocks.
  EXPECT_EQ(crc32("56789", crc32("1234")), crc32("123456789"));
  EXPECT_EQ(adler32("pedia", adler32("Wiki")), adler32("Wikipedia"));
  // Past the point where Adler-32's sums wrap at 65521.
  const std::string ones(100000, '\xFF');
  std::uint64_t a = 1, b = 0;
  for (const char c : ones) {
    a = (a + std::uint8_t(c)) % 65521;
    b = (b + a) % 65521;
  }
  EXPECT_EQ(adler32(ones), std::uint32_t((b << 16) | a));
}

TEST(PngWriter, WritesWhatZlibWritesForStoredBlocks) {
  const auto png = encode_png(two_by_two());
  ASSERT_TRUE(png.ok()) << png.error();
  EXPECT_EQ(png.value(), kTwoByTwo);
}

TEST(PngWriter, ReadsBackTheGoldenFile) {
  const auto image = decode_png(kTwoByTwo);
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image.value().width, 2);
  EXPECT_EQ(image.value().height, 2);
  EXPECT_EQ(image.value().pixels, two_by_two().pixels);
}

TEST(PngWriter, LargeImagesSpanSeveralStoredBlocks) {
  // 200 rows of 601 bytes (filter byte + 200 pixels) = 120200 bytes: two blocks.
  const RgbImage image = pattern(200, 200);
  const auto png = encode_png(image);
  ASSERT_TRUE(png.ok()) << png.error();
  const std::string& bytes = png.value();
  // IHDR takes bytes 8..32; IDAT's data starts after its length and type.
  ASSERT_EQ(bytes.substr(37, 4), "IDAT");
  const std::size_t zlib_at = 41;
  EXPECT_EQ(std::uint8_t(bytes[zlib_at + 2]), 0x00) << "the first block is not the last";
  EXPECT_EQ(std::uint8_t(bytes[zlib_at + 3]), 0xFF);
  EXPECT_EQ(std::uint8_t(bytes[zlib_at + 4]), 0xFF);
  const std::size_t second = zlib_at + 2 + 5 + 65535;
  EXPECT_EQ(std::uint8_t(bytes[second]), 0x01) << "the second block is not the last";
  const std::size_t rest = 200 * 601 - 65535;
  EXPECT_EQ(std::uint8_t(bytes[second + 1]) | (std::uint8_t(bytes[second + 2]) << 8), int(rest));

  const auto back = decode_png(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value().width, 200);
  EXPECT_EQ(back.value().height, 200);
  EXPECT_EQ(back.value().pixels, image.pixels);
}

TEST(PngWriter, RefusesImagesItCannotWrite) {
  struct Case {
    const char* name;
    RgbImage image;
  };
  const std::vector<Case> cases = {
      {"no width", RgbImage{0, 2, {}}},
      {"negative height", RgbImage{2, -1, {}}},
      {"too few pixels", RgbImage{2, 2, std::vector<std::uint8_t>(11)}},
      {"too many pixels", RgbImage{2, 2, std::vector<std::uint8_t>(13)}},
      {"larger than the bound", RgbImage{1 << 15, 1 << 15, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto png = encode_png(c.image);
    EXPECT_FALSE(png.ok());
  }
}

TEST(PngReader, RefusesDamagedFiles) {
  // Byte 43 is the first stored block's BFINAL/BTYPE byte, 48.. the image data, 62.. its Adler-32.
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  auto with = [](std::size_t at, char value, bool fix_crc) {
    std::string bytes = kTwoByTwo;
    bytes[at] = value;
    if (fix_crc) {  // the damage is then found inside the chunk, not by its CRC
      put_u32(bytes, 33 + 8 + 25, crc32(bytes.substr(37, 4 + 25)));
    }
    return bytes;
  };
  const std::vector<Case> cases = {
      {"signature", with(1, 'Q', false), "signature"},
      {"pixel under a wrong CRC", with(50, '\x01', false), "CRC of chunk IDAT"},
      {"pixel under a fixed CRC", with(50, '\x01', true), "Adler-32"},
      {"compressed block", with(43, '\x03', true), "compressed"},
      {"length complement", with(46, '\x00', true), "complement"},
      {"truncated", kTwoByTwo.substr(0, 70), "past the end"},
      {"trailing bytes", kTwoByTwo + "x", "follow IEND"},
      {"empty", "", "signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = decode_png(c.bytes);
    ASSERT_FALSE(image.ok());
    EXPECT_NE(image.error().find(c.reason), std::string::npos) << image.error();
  }
  // A length that would run far past the end is caught before anything is read there.
  std::string huge = kTwoByTwo;
  put_u32(huge, 33, 0xFFFFFFF0U);
  const auto refused = decode_png(huge);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("past the end"), std::string::npos) << refused.error();
}

TEST(PngWriter, WritesTheFileAndItsFolder) {
  TempDir dir;
  const auto path = dir.path() / "a" / "b" / "picture.png";
  const auto written = write_png(pattern(3, 5), path);
  ASSERT_TRUE(written.ok()) << written.error();
  const auto back = read_png(path);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value().pixels, pattern(3, 5).pixels);
  EXPECT_FALSE(read_png(dir.path() / "missing.png").ok());
}

}  // namespace
}  // namespace halvenor::testing
