#pragma once

// Signed releases. Every installer has a detached Ed25519 signature beside it, "{installer}.sig";
// the agent hands over only an installer whose signature verifies against the release key built
// into it. The signature is Ed25519ph (RFC 8032's pre-hashed form, SHA-512 inside), so that a
// large installer is signed and checked as a stream rather than held in memory.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace halvenor {

// SHA-256 over a stream of pieces.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view piece);
  // The digest as 64 lower-case hexadecimal digits. Ends the stream: call it once.
  std::string hex_digest();

 private:
  // libsodium's state, kept opaque so that its header stays out of every includer (the source
  // file checks that it fits).
  static constexpr std::size_t STATE_ALIGNMENT = 16;
  alignas(STATE_ALIGNMENT) std::array<unsigned char, 128> state_{};
};

// The SHA-256 of a file's contents as 64 lower-case hexadecimal digits, the file read in pieces;
// a failure names the file and the reason it could not be read.
Result<std::string> file_sha256(const std::filesystem::path& file);

using ReleasePublicKey = std::array<unsigned char, 32>;
using ReleaseSecretKey = std::array<unsigned char, 64>;
using ReleaseSignature = std::array<unsigned char, 64>;

// A signature file is at most this long; anything longer is refused unread.
inline constexpr std::size_t MAX_SIGNATURE_FILE_BYTES = 4096;

// The text forms, each in hexadecimal digits (either case) with blanks and line ends around them
// allowed: a public key of 64 digits, a secret key of 128, a signature file of 128. Anything
// else is a failure with a short reason that never quotes more than an excerpt of the input.
Result<ReleasePublicKey> parse_release_public_key(std::string_view text);
Result<ReleaseSecretKey> parse_release_secret_key(std::string_view text);
Result<ReleaseSignature> parse_release_signature(std::string_view file_bytes);

// The release key this build carries (the build setting HALVENOR_RELEASE_PUBLIC_KEY); nothing
// in a build without one.
std::optional<ReleasePublicKey> built_in_release_key();

// Whether `signature_file_bytes` is a signature of the file's contents by the key's owner. A
// failure names the reason: a malformed signature file, an unreadable file, or "the signature
// does not match the release key".
Result<void> verify_release_file(const std::filesystem::path& file,
                                 std::string_view signature_file_bytes,
                                 const ReleasePublicKey& key);

// The signature file's text for a file (what `halvenor-release sign` writes): 128 lower-case
// hexadecimal digits and a line end.
Result<std::string> sign_release_file(const std::filesystem::path& file,
                                      const ReleaseSecretKey& key);

// A new release key pair from the system's random source (for `halvenor-release keygen`).
struct ReleaseKeyPair {
  ReleasePublicKey public_key{};
  ReleaseSecretKey secret_key{};
};
Result<ReleaseKeyPair> make_release_key_pair();

// Bytes as lower-case hexadecimal digits: the text form of keys, signatures and digests.
std::string release_hex_text(std::span<const unsigned char> bytes);

}  // namespace halvenor
