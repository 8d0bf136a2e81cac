/*
 * Turns RGB pixels into a PNG without compressing them, and reads such files back. Encoding puts a
 * filter byte before each row, wraps the rows in a zlib stream of stored blocks and packs that
 * into chunks; decoding undoes these steps in reverse and checks the sizes and checksums on the
 * way. The reader takes just the narrow form the writer makes: 8-bit RGB, no interlacing,
 * unfiltered rows, stored blocks. Errors come back as failed Results with a reason, and write_png
 * and read_png add the file handling.
 */
#include "support/png_writer.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <system_error>

namespace halvenor::testing {
namespace {

// Larger images are refused: a screenshot never comes near this, and the filtered rows must fit
// in memory twice over.
constexpr std::uint64_t kMaxImageBytes = std::uint64_t{1} << 30;
// A stored deflate block holds at most this many bytes (its length field is 16 bits).
constexpr std::size_t kMaxStoredBlock = 65535;

// Built on the first call and kept; the language makes the initialisation of a local static happen
// once even when threads race for it.
const std::array<std::uint32_t, 256>& crc_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) {
        // One step per bit, lowest bit first, with the CRC-32 polynomial in its reflected form.
        // For n = 128, seven steps only shift, down to 1, and the eighth gives 0xEDB88320.
        c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      }
      t[n] = c;
    }
    return t;
  }();
  return table;
}

// PNG and the zlib checksum store numbers with the highest byte first: 1920 is written as 00 00 07
// 80.
void put_u32_be(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>((value >> 24) & 0xFF));
  out.push_back(static_cast<char>((value >> 16) & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

// A chunk: length, type, data, and the CRC over type and data.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  // The length counts the data alone, neither type nor CRC, so an empty chunk takes 12 bytes with
  // a length of 0. The image limit keeps the data well below what 32 bits can hold.
  put_u32_be(out, static_cast<std::uint32_t>(data.size()));
  std::string typed(type);
  typed.append(data);
  out.append(typed);
  put_u32_be(out, crc32(typed));
}

// A zlib stream (RFC 1950) around stored deflate blocks (RFC 1951, block type 0).
std::string zlib_stored(std::string_view raw) {
  std::string out;
  // CMF 0x78: deflate with a 32 KiB window; FLG 0x01 makes CMF*256+FLG a multiple of 31.
  out.push_back(static_cast<char>(0x78));
  out.push_back(static_cast<char>(0x01));
  std::size_t offset = 0;
  // The body runs at least once, so even empty input gets the final block that a deflate stream
  // must have.
  do {
    // 65536 bytes become two blocks, one of 65535 and one of 1, and only the second is marked as
    // last.
    const std::size_t length = std::min(kMaxStoredBlock, raw.size() - offset);
    const bool last = offset + length == raw.size();
    out.push_back(static_cast<char>(last ? 0x01 : 0x00));  // BFINAL, BTYPE 00, padded to a byte
    // Lowest byte first here, unlike the PNG fields, and followed by the bitwise complement: a
    // length of 1 is written as 01 00 FE FF.
    out.push_back(static_cast<char>(length & 0xFF));
    out.push_back(static_cast<char>((length >> 8) & 0xFF));
    out.push_back(static_cast<char>(~length & 0xFF));
    out.push_back(static_cast<char>((~length >> 8) & 0xFF));
    out.append(raw.substr(offset, length));
    offset += length;
  } while (offset < raw.size());
  // Taken over the raw bytes, without the block headers.
  put_u32_be(out, adler32(raw));
  return out;
}

}  // namespace

// The value is inverted on the way in and out, so the result for one piece can be passed as `crc`
// for the next and gives the same as one call over both.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
  const auto& table = crc_table();
  std::uint32_t c = crc ^ 0xFFFFFFFFU;
  for (const char byte : bytes) {
    c = table[(c ^ static_cast<std::uint8_t>(byte)) & 0xFFU] ^ (c >> 8);
  }
  return c ^ 0xFFFFFFFFU;
}

// The low half is a running sum of the bytes, the high half a sum of those sums, so the order of
// the bytes counts. Started from 1, the single byte 97 makes both halves 98, giving 0x00620062.
// Passing an earlier result as `adler` continues it.
std::uint32_t adler32(std::string_view bytes, std::uint32_t adler) {
  constexpr std::uint32_t kModulus = 65521;
  std::uint32_t a = adler & 0xFFFFU;
  std::uint32_t b = (adler >> 16) & 0xFFFFU;
  for (const char byte : bytes) {
    // The cast keeps bytes from 0x80 up positive where char is signed; 0xFF would otherwise count
    // as -1. Reducing at each step keeps the sums from overflowing.
    a = (a + static_cast<std::uint8_t>(byte)) % kModulus;
    b = (b + a) % kModulus;
  }
  return (b << 16) | a;
}

Result<std::string> encode_png(const RgbImage& image) {
  // Must come before the conversions to unsigned below, where a negative size would turn into a
  // huge one.
  if (image.width <= 0 || image.height <= 0) {
    return Result<std::string>::failure("a PNG image needs a positive width and height, not " +
                                        std::to_string(image.width) + "x" +
                                        std::to_string(image.height));
  }
  // Computed in 64 bits, where even the largest int width and height fit without wrapping, so the
  // limit check below sees the true size.
  const std::uint64_t row_bytes = std::uint64_t(image.width) * 3;
  const std::uint64_t image_bytes = row_bytes * std::uint64_t(image.height);
  if (image_bytes > kMaxImageBytes) {
    return Result<std::string>::failure(
        "the image is too large to write: " + std::to_string(image.width) + "x" +
        std::to_string(image.height));
  }
  // The loop below copies by width and height alone, so an exact match is what keeps it inside the
  // pixel buffer.
  if (image.pixels.size() != image_bytes) {
    return Result<std::string>::failure("the image holds " + std::to_string(image.pixels.size()) +
                                        " bytes, " + std::to_string(image.width) + "x" +
                                        std::to_string(image.height) + " RGB needs " +
                                        std::to_string(image_bytes));
  }

  // Every row starts with its filter type; 0 leaves the row as it is.
  std::string raw;
  // One extra byte per row: a 2x2 image has 12 bytes of pixels and 14 here.
  raw.reserve(static_cast<std::size_t>(image_bytes + std::uint64_t(image.height)));
  const char* pixels = reinterpret_cast<const char*>(image.pixels.data());
  for (int y = 0; y < image.height; ++y) {
    raw.push_back('\0');
    raw.append(pixels + std::uint64_t(y) * row_bytes, static_cast<std::size_t>(row_bytes));
  }

  // These 13 bytes are what decode_png expects, field by field; a change here needs one there.
  std::string header;
  put_u32_be(header, static_cast<std::uint32_t>(image.width));
  put_u32_be(header, static_cast<std::uint32_t>(image.height));
  header.push_back(8);  // bits per sample
  header.push_back(2);  // colour type: RGB
  header.push_back(0);  // compression: deflate
  header.push_back(0);  // filter method: adaptive (per-row type byte)
  header.push_back(0);  // no interlacing

  std::string png("\x89PNG\r\n\x1a\n", 8);
  // The order is part of the format: decode_png refuses a file that does not begin with IHDR or
  // that goes on after IEND.
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", zlib_stored(raw));
  put_chunk(png, "IEND", "");
  return Result<std::string>::success(std::move(png));
}

Result<void> write_png(const RgbImage& image, const std::filesystem::path& path) {
  // Encoded before the disk is touched, so an image that is refused leaves an existing file as it
  // was.
  auto png = encode_png(image);
  if (!png.ok()) {
    return Result<void>::failure(png.error());
  }
  std::error_code error;
  // A bare file name has no parent, and there is then no folder to create.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
      return Result<void>::failure("cannot create " + path.parent_path().string() + ": " +
                                   error.message());
    }
  }
  // Binary mode stops Windows from writing each 0x0A byte as two bytes, which would damage the
  // image.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(png.value().data(), static_cast<std::streamsize>(png.value().size()));
  // Closed before the check because the last bytes may only reach the disk here. The one test then
  // covers a failed open, write or flush.
  out.close();
  if (!out) {
    return Result<void>::failure("cannot write " + path.string());
  }
  return Result<void>::success();
}

namespace {

// The caller must have checked that four bytes follow `at`. Each goes through uint8_t first, or a
// byte from 0x80 up could spread its sign over the higher bits.
std::uint32_t get_u32_be(std::string_view bytes, std::size_t at) {
  return (std::uint32_t(std::uint8_t(bytes[at])) << 24) |
         (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) |
         std::uint32_t(std::uint8_t(bytes[at + 3]));
}

Result<RgbImage> refuse(const std::string& why) {
  return Result<RgbImage>::failure("not a PNG this reader takes: " + why);
}

// The raw bytes inside a zlib stream of stored deflate blocks.
Result<std::string> inflate_stored(std::string_view stream) {
  // Two bytes of header and four of checksum are the least a stream can have; the reads of both
  // header bytes rely on this.
  if (stream.size() < 2 + 4) {
    return Result<std::string>::failure("the zlib stream is too short");
  }
  const auto cmf = std::uint8_t(stream[0]);
  const auto flg = std::uint8_t(stream[1]);
  // The low four bits must name deflate, the two bytes together must divide by 31, and no preset
  // dictionary may be asked for. The writer's 0x78 0x01 is 30721, which is 31 * 991.
  if ((cmf & 0x0F) != 8 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0) {
    return Result<std::string>::failure("the zlib header is not plain deflate");
  }
  std::string raw;
  std::size_t at = 2;
  bool last = false;
  while (!last) {
    // Five bytes: the block's head, its length and the complement. Stored blocks end on whole
    // bytes, so the next head is always at a byte border.
    if (at + 5 > stream.size()) {
      return Result<std::string>::failure("a deflate block runs past the end");
    }
    const auto head = std::uint8_t(stream[at]);
    last = (head & 0x01) != 0;
    if (((head >> 1) & 0x03) != 0) {
      return Result<std::string>::failure("a deflate block is compressed, not stored");
    }
    const std::size_t length = std::size_t(std::uint8_t(stream[at + 1])) |
                               (std::size_t(std::uint8_t(stream[at + 2])) << 8);
    const std::size_t complement = std::size_t(std::uint8_t(stream[at + 3])) |
                                   (std::size_t(std::uint8_t(stream[at + 4])) << 8);
    // A length of 0x0001 needs the complement 0xFFFE.
    if ((length ^ 0xFFFFU) != complement) {
      return Result<std::string>::failure("a stored block's length and its complement disagree");
    }
    at += 5;
    // Compared with what is left rather than by adding to `at`; the check above keeps `at` within
    // the stream, so the subtraction cannot wrap.
    if (length > stream.size() - at) {
      return Result<std::string>::failure("a stored block runs past the end");
    }
    raw.append(stream.substr(at, length));
    at += length;
  }
  // Exactly the checksum must remain after the last block: fewer bytes cannot hold it, and more
  // would be unexplained data.
  if (stream.size() - at != 4) {
    return Result<std::string>::failure("the zlib stream does not end with its checksum");
  }
  if (get_u32_be(stream, at) != adler32(raw)) {
    return Result<std::string>::failure("the Adler-32 of the image data does not match");
  }
  return Result<std::string>::success(std::move(raw));
}

}  // namespace

Result<RgbImage> decode_png(std::string_view png) {
  // Input shorter than eight bytes gives a shorter piece that compares unequal, so it is refused
  // here as well.
  if (png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    return refuse("the signature is missing");
  }
  std::size_t at = 8;
  std::string header;
  std::string data;
  bool ended = false;
  while (!ended) {
    // The least a chunk takes: four bytes each for length, type and CRC. `at` never passes the
    // end, since it moves on only after the length was checked.
    if (png.size() - at < 12) {
      return refuse("a chunk runs past the end");
    }
    const std::uint32_t length = get_u32_be(png, at);
    if (length > png.size() - at - 12) {
      return refuse("a chunk runs past the end");
    }
    const std::string_view typed = png.substr(at + 4, 4 + std::size_t(length));
    // The CRC covers type and data but not the length, and sits right after the data. It is
    // checked before the chunk is used, for chunk types that are otherwise skipped too.
    if (get_u32_be(png, at + 8 + length) != crc32(typed)) {
      return refuse("the CRC of chunk " + std::string(typed.substr(0, 4)) + " does not match");
    }
    const std::string_view type = typed.substr(0, 4);
    const std::string_view body = typed.substr(4);
    if (at == 8 && type != "IHDR") {
      return refuse("the first chunk is not IHDR");
    }
    if (type == "IHDR") {
      header = body;
    } else if (type == "IDAT") {
      // PNG may split one zlib stream over several IDAT chunks, so the pieces are joined here and
      // unpacked after the loop.
      data.append(body);
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + std::size_t(length);
  }
  if (at != png.size()) {
    return refuse("bytes follow IEND");
  }
  // The size is tested first, which makes the indexed reads after it valid.
  if (header.size() != 13 || header[8] != 8 || header[9] != 2 || header[10] != 0 ||
      header[11] != 0 || header[12] != 0) {
    return refuse("only 8-bit RGB without interlacing is read");
  }
  RgbImage image;
  const std::uint32_t width = get_u32_be(header, 0);
  const std::uint32_t height = get_u32_be(header, 4);
  // The upper bounds are the largest int, as RgbImage stores its size in ints. The byte limit
  // matches the writer's and comes before memory is reserved for the pixels.
  if (width == 0 || height == 0 || width > 0x7FFFFFFFU || height > 0x7FFFFFFFU ||
      std::uint64_t(width) * 3 * height > kMaxImageBytes) {
    return refuse("the size " + std::to_string(width) + "x" + std::to_string(height) +
                  " is out of range");
  }
  image.width = int(width);
  image.height = int(height);
  auto raw = inflate_stored(data);
  if (!raw.ok()) {
    return refuse(raw.error());
  }
  const std::size_t row_bytes = std::size_t(width) * 3;
  // Each row is its pixels plus a filter byte. With the total exact, the row slices below stay
  // inside the data.
  if (raw.value().size() != (row_bytes + 1) * height) {
    return refuse("the image data does not hold " + std::to_string(height) + " rows");
  }
  image.pixels.reserve(row_bytes * height);
  for (std::size_t y = 0; y < height; ++y) {
    const std::string_view row =
        std::string_view(raw.value()).substr(y * (row_bytes + 1), row_bytes + 1);
    if (row[0] != 0) {
      return refuse("row " + std::to_string(y) + " uses a filter");
    }
    // Skips the filter byte, leaving the pixels packed without gaps, as encode_png takes them.
    image.pixels.insert(image.pixels.end(), row.begin() + 1, row.end());
  }
  return Result<RgbImage>::success(std::move(image));
}

Result<RgbImage> read_png(const std::filesystem::path& path) {
  std::error_code error;
  // The size is asked for first, so that a huge file is refused before it is read into memory; a
  // missing file already fails here.
  const auto size = std::filesystem::file_size(path, error);
  if (error) {
    return Result<RgbImage>::failure("cannot read " + path.string() + ": " + error.message());
  }
  // Stored blocks add little to the pixels; anything much larger is not one of ours.
  if (size > 2 * kMaxImageBytes) {
    return Result<RgbImage>::failure(path.string() + " is too large for a picture");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Result<RgbImage>::failure("cannot open " + path.string());
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return decode_png(bytes);
}

}  // namespace halvenor::testing
