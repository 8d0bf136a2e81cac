#include "update/release_signing.h"

#include <sodium.h>

#include <cerrno>
#include <fstream>
#include <new>
#include <system_error>
#include <vector>

#include "base/text.h"

// The build's release key comes from the top CMakeLists.txt, which always defines it (empty in
// a build without one). Without the definition this file would quietly build an agent that
// takes unsigned installers.
#ifndef HALVENOR_RELEASE_PUBLIC_KEY
#error "HALVENOR_RELEASE_PUBLIC_KEY is not defined; it comes from the top CMakeLists.txt"
#endif

namespace halvenor {
namespace {

// Files are signed and hashed in pieces of this size, so that an installer is never held whole.
constexpr std::size_t READ_PIECE_BYTES = 65536;

// What may stand around the digits of a key or signature file: blanks and line ends, as an
// editor or `echo` leaves them.
constexpr std::string_view SURROUNDING_BLANKS = " \t\r\n";

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The build setting is checked by CMake too; this makes a build with a malformed key impossible
// rather than an agent that has none.
constexpr std::string_view BUILT_IN_KEY_TEXT = HALVENOR_RELEASE_PUBLIC_KEY;
constexpr bool is_key_text_or_empty(std::string_view text) {
  if (text.empty()) {
    return true;
  }
  if (text.size() != 2 * std::tuple_size_v<ReleasePublicKey>) {
    return false;
  }
  for (const char c : text) {
    if (hex_value(c) < 0) {
      return false;
    }
  }
  return true;
}
static_assert(is_key_text_or_empty(BUILT_IN_KEY_TEXT),
              "HALVENOR_RELEASE_PUBLIC_KEY is not 64 hexadecimal digits");

std::string_view strip_blanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(SURROUNDING_BLANKS);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(SURROUNDING_BLANKS) - first + 1);
}

// `text` as N bytes written in hexadecimal digits; `what` names it in the failure ("the
// signature"). A failure quotes at most the one character that is wrong.
template <std::size_t N>
Result<std::array<unsigned char, N>> parse_hex(std::string_view text, std::string_view what) {
  using Parsed = Result<std::array<unsigned char, N>>;
  const std::string_view digits = strip_blanks(text);
  if (digits.empty()) {
    return Parsed::failure(std::string(what) + " is empty");
  }
  const std::size_t start = static_cast<std::size_t>(digits.data() - text.data());
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (hex_value(digits[i]) < 0) {
      return Parsed::failure(std::string(what) + " holds " + quoted_literal(digits.substr(i, 1)) +
                             " at byte " + std::to_string(start + i) +
                             ", which is not a hexadecimal digit");
    }
  }
  if (digits.size() != 2 * N) {
    return Parsed::failure(std::string(what) + " has " + std::to_string(digits.size()) +
                           " hexadecimal digits, not " + std::to_string(2 * N));
  }
  std::array<unsigned char, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) {
    bytes[i] =
        static_cast<unsigned char>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  }
  return Parsed::success(bytes);
}

// libsodium's own set-up, once per process: it picks the fastest implementations for this
// processor and opens the random source. It is safe to call from several threads; a failure
// (no random source) is kept and reported by every operation that needs it.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

constexpr const char* SODIUM_FAILED = "libsodium could not be initialised";

std::string reason_of(int error_number) {
  return error_number == 0 ? std::string("read error")
                           : std::generic_category().message(error_number);
}

// Hands the file's contents to `consume` in pieces of READ_PIECE_BYTES.
template <class Consume>
Result<void> read_in_pieces(const std::filesystem::path& file, Consume&& consume) {
  const auto failure = [&](const std::string& reason) {
    return Result<void>::failure("cannot read " + path_to_utf8(file) + ": " + reason);
  };
  // A FIFO or a device would make the read wait or never end.
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(file, error);
  if (error) {
    return failure(error.message());
  }
  if (!std::filesystem::is_regular_file(status)) {
    return failure("not a regular file");
  }
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return failure(reason_of(errno));
  }
  std::vector<char> piece(READ_PIECE_BYTES);
  while (in) {
    errno = 0;
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const std::streamsize count = in.gcount();
    if (count > 0) {
      consume(piece.data(), static_cast<std::size_t>(count));
    }
  }
  if (in.bad()) {
    return failure(reason_of(errno));
  }
  return Result<void>::success();
}

crypto_hash_sha256_state* sha256_state(unsigned char* bytes) {
  return std::launder(reinterpret_cast<crypto_hash_sha256_state*>(bytes));
}

// Begins an Ed25519ph signature state and feeds it the file's contents.
Result<void> begin_signature_of(const std::filesystem::path& file, crypto_sign_state& state) {
  crypto_sign_init(&state);
  return read_in_pieces(file, [&state](const char* bytes, std::size_t count) {
    crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(bytes), count);
  });
}

}  // namespace

Sha256::Sha256() {
  static_assert(sizeof(crypto_hash_sha256_state) <= sizeof(state_));
  static_assert(alignof(crypto_hash_sha256_state) <= STATE_ALIGNMENT);
  crypto_hash_sha256_init(new (state_.data()) crypto_hash_sha256_state);
}

void Sha256::update(std::string_view piece) {
  crypto_hash_sha256_update(sha256_state(state_.data()),
                            reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

std::string Sha256::hex_digest() {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(sha256_state(state_.data()), digest.data());
  return release_hex_text(digest);
}

Result<std::string> file_sha256(const std::filesystem::path& file) {
  Sha256 digest;
  const Result<void> read = read_in_pieces(file, [&digest](const char* bytes, std::size_t count) {
    digest.update(std::string_view(bytes, count));
  });
  if (!read) {
    return Result<std::string>::failure(read.error());
  }
  return Result<std::string>::success(digest.hex_digest());
}

Result<ReleasePublicKey> parse_release_public_key(std::string_view text) {
  return parse_hex<std::tuple_size_v<ReleasePublicKey>>(text, "the public key");
}

Result<ReleaseSecretKey> parse_release_secret_key(std::string_view text) {
  Result<ReleaseSecretKey> parsed =
      parse_hex<std::tuple_size_v<ReleaseSecretKey>>(text, "the secret key");
  if (!parsed) {
    return parsed;
  }
  // libsodium's secret key is the private seed followed by the public key. A key file whose
  // halves do not belong together would sign with signatures that no agent accepts.
  if (!sodium_ready()) {
    return Result<ReleaseSecretKey>::failure(SODIUM_FAILED);
  }
  ReleasePublicKey public_key{};
  ReleaseSecretKey derived{};
  crypto_sign_seed_keypair(public_key.data(), derived.data(), parsed.value().data());
  const bool matches = sodium_memcmp(derived.data(), parsed.value().data(), derived.size()) == 0;
  sodium_memzero(derived.data(), derived.size());
  if (!matches) {
    return Result<ReleaseSecretKey>::failure(
        "the secret key's second half is not the public key of its first half");
  }
  return parsed;
}

Result<ReleaseSignature> parse_release_signature(std::string_view file_bytes) {
  if (file_bytes.size() > MAX_SIGNATURE_FILE_BYTES) {
    return Result<ReleaseSignature>::failure("the signature file is larger than " +
                                             std::to_string(MAX_SIGNATURE_FILE_BYTES) + " bytes");
  }
  return parse_hex<std::tuple_size_v<ReleaseSignature>>(file_bytes, "the signature");
}

std::optional<ReleasePublicKey> built_in_release_key() {
  if (BUILT_IN_KEY_TEXT.empty()) {
    return std::nullopt;
  }
  // Checked at compile time above, so this cannot fail.
  return parse_release_public_key(BUILT_IN_KEY_TEXT).value();
}

Result<void> verify_release_file(const std::filesystem::path& file,
                                 std::string_view signature_file_bytes,
                                 const ReleasePublicKey& key) {
  const Result<ReleaseSignature> signature = parse_release_signature(signature_file_bytes);
  if (!signature) {
    return Result<void>::failure("malformed signature file: " + signature.error());
  }
  if (!sodium_ready()) {
    return Result<void>::failure(SODIUM_FAILED);
  }
  crypto_sign_state state;
  const Result<void> read = begin_signature_of(file, state);
  if (!read) {
    return read;
  }
  if (crypto_sign_final_verify(&state, signature.value().data(), key.data()) != 0) {
    return Result<void>::failure("the signature does not match the release key");
  }
  return Result<void>::success();
}

Result<std::string> sign_release_file(const std::filesystem::path& file,
                                      const ReleaseSecretKey& key) {
  if (!sodium_ready()) {
    return Result<std::string>::failure(SODIUM_FAILED);
  }
  crypto_sign_state state;
  const Result<void> read = begin_signature_of(file, state);
  if (!read) {
    return Result<std::string>::failure(read.error());
  }
  ReleaseSignature signature{};
  crypto_sign_final_create(&state, signature.data(), nullptr, key.data());
  return Result<std::string>::success(release_hex_text(signature) + "\n");
}

Result<ReleaseKeyPair> make_release_key_pair() {
  if (!sodium_ready()) {
    return Result<ReleaseKeyPair>::failure(SODIUM_FAILED);
  }
  ReleaseKeyPair pair;
  crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data());
  return Result<ReleaseKeyPair>::success(pair);
}

std::string release_hex_text(std::span<const unsigned char> bytes) {
  constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (const unsigned char byte : bytes) {
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0x0F]);
  }
  return text;
}

}  // namespace halvenor
