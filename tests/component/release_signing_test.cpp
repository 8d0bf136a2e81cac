/*
 * Exercises signing, verifying and hashing of release files through real files in a temporary
 * folder. A known vector pins the form of the signature text, and the fixture's tests sign with a
 * freshly made key pair, then change the file, the key or the signature and verify again. Failures
 * arrive as a Result whose error text is compared, so the wording is held fixed here: a signature
 * that does not match, a malformed signature and an unreadable file each have a message of their
 * own.
 */
#include "update/release_signing.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace halvenor {
namespace {

using testing::noise_bytes;
using testing::TempDir;
using testing::write_file;

// Takes the value without asking ok() first, so it suits constants that must parse.
ReleaseSecretKey secret_key_of(std::string_view hex) {
  return parse_release_secret_key(hex).value();
}

// RFC 8032's Ed25519ph example ("TEST abc"): what another Ed25519ph signer makes of the same
// file, so that our signatures are the standard form and not only consistent with themselves.
constexpr std::string_view kRfcSecretKey =
    "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42"
    "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf";
// The same 32 bytes as the second half of the secret key above, which is the seed followed by the
// public key.
constexpr std::string_view kRfcPublicKey =
    "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf";
constexpr std::string_view kRfcSignature =
    "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
    "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406";

TEST(ReleaseSignatureFileTest, SignsAndVerifiesTheStandardEd25519phExample) {
  TempDir dir;
  write_file(dir / "message", "abc");
  const Result<std::string> signature =
      sign_release_file(dir / "message", secret_key_of(kRfcSecretKey));
  ASSERT_TRUE(signature.ok()) << signature.error();
  // The signer ends its text with a newline; the verification below gets the constant without one,
  // so both forms have to be accepted.
  EXPECT_EQ(signature.value(), std::string(kRfcSignature) + "\n");

  const ReleasePublicKey key = parse_release_public_key(kRfcPublicKey).value();
  const Result<void> verified = verify_release_file(dir / "message", kRfcSignature, key);
  EXPECT_TRUE(verified.ok()) << verified.error();
}

class ReleaseSignatureFileFixture : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no two tests share a key pair or a
  // folder.
  ReleaseKeyPair keys = make_release_key_pair().value();
  TempDir dir;
};

// Sizes around the 64 KiB pieces the files are read in.
TEST_F(ReleaseSignatureFileFixture, SignatureOfAnySizeVerifies) {
  // Empty, one byte, one less than a piece, exactly a piece, one more, and 196625 bytes, which are
  // three full pieces and a rest of 17.
  for (const std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 3u * 65536u + 17u}) {
    const std::filesystem::path file = dir / ("installer-" + std::to_string(size));
    write_file(file, noise_bytes(size));
    const Result<std::string> signature = sign_release_file(file, keys.secret_key);
    ASSERT_TRUE(signature.ok()) << size << ": " << signature.error();
    // A 64-byte signature is 128 hex digits, and the newline makes 129.
    EXPECT_EQ(signature.value().size(), 129u) << size;
    EXPECT_EQ(signature.value().back(), '\n') << size;
    const Result<void> verified = verify_release_file(file, signature.value(), keys.public_key);
    EXPECT_TRUE(verified.ok()) << size << ": " << verified.error();
  }
}

// Every byte counts, also those at the edges of the pieces the file is read in.
TEST_F(ReleaseSignatureFileFixture, AnyChangeToTheFileFailsTheCheck) {
  // 131172 bytes: two full pieces and a last one of 100 bytes.
  constexpr std::size_t kSize = 2 * 65536 + 100;
  const std::string original = noise_bytes(kSize);
  const std::filesystem::path file = dir / "installer.exe";
  write_file(file, original);
  const std::string signature = sign_release_file(file, keys.secret_key).value();

  struct Change {
    const char* name;
    std::string bytes;
  };
  // Works on a copy, so the changes do not add up. Flipping the lowest bit gives a different byte
  // whatever noise stood there.
  const auto flipped_at = [&](std::size_t at) {
    std::string bytes = original;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  // Offsets 65535 and 65536 lie on either side of the first piece boundary. The last three entries
  // change the length, which catches a reader that loses or ignores the tail.
  const Change changes[] = {
      {"FirstByte", flipped_at(0)},
      {"LastByteOfFirstPiece", flipped_at(65535)},
      {"FirstByteOfSecondPiece", flipped_at(65536)},
      {"LastByte", flipped_at(kSize - 1)},
      {"OneByteAppended", original + "x"},
      {"LastByteCut", original.substr(0, kSize - 1)},
      {"Emptied", ""},
  };
  for (const Change& change : changes) {
    write_file(file, change.bytes);
    const Result<void> verified = verify_release_file(file, signature, keys.public_key);
    ASSERT_FALSE(verified.ok()) << change.name;
    EXPECT_EQ(verified.error(), "the signature does not match the release key") << change.name;
  }
  // With the original bytes back the same signature passes again, so the failures above came from
  // the content and not from the path or the signature.
  write_file(file, original);
  EXPECT_TRUE(verify_release_file(file, signature, keys.public_key).ok());
}

TEST_F(ReleaseSignatureFileFixture, SignatureOfAnotherKeyOrFileFailsTheCheck) {
  write_file(dir / "installer.exe", "the installer");
  write_file(dir / "other.exe", "another installer");
  const ReleaseKeyPair stranger = make_release_key_pair().value();
  const std::string by_stranger =
      sign_release_file(dir / "installer.exe", stranger.secret_key).value();
  const std::string of_other = sign_release_file(dir / "other.exe", keys.secret_key).value();

  // First the right file signed with the wrong key, then the right key over the wrong file; both
  // give the same message.
  for (const std::string& signature : {by_stranger, of_other}) {
    const Result<void> verified =
        verify_release_file(dir / "installer.exe", signature, keys.public_key);
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error(), "the signature does not match the release key");
  }
  // A signature bit flipped.
  std::string damaged = sign_release_file(dir / "installer.exe", keys.secret_key).value();
  // Puts another valid hex digit in place of the old one, so the text keeps its length and form
  // and the check fails on the signature itself.
  damaged[10] = damaged[10] == '0' ? '1' : '0';
  EXPECT_FALSE(verify_release_file(dir / "installer.exe", damaged, keys.public_key).ok());
}

TEST_F(ReleaseSignatureFileFixture, MalformedSignatureFileIsNamedAsSuch) {
  write_file(dir / "installer.exe", "the installer");
  const std::string good = sign_release_file(dir / "installer.exe", keys.secret_key).value();
  // Nothing, half the digits, plain words, random bytes, two signatures in a row, and a good
  // signature behind more blanks than the size limit allows.
  const std::string cases[] = {
      "",
      good.substr(0, 64),
      "not a signature\n",
      noise_bytes(200),
      good + good,
      std::string(MAX_SIGNATURE_FILE_BYTES + 1, ' ') + good,
  };
  for (const std::string& signature : cases) {
    const Result<void> verified =
        verify_release_file(dir / "installer.exe", signature, keys.public_key);
    ASSERT_FALSE(verified.ok());
    EXPECT_TRUE(verified.error().starts_with("malformed signature file: ")) << verified.error();
    // The message must stay short: the 200 bytes of noise, for one, cannot be quoted in full.
    EXPECT_LT(verified.error().size(), 150u) << verified.error();
  }
}

TEST_F(ReleaseSignatureFileFixture, FileThatCannotBeReadIsAFailureNamingIt) {
  // Well-formed as text, so the error has to come from reading the file and not from parsing the
  // signature.
  const std::string signature(128, '0');
  std::filesystem::create_directory(dir / "folder.exe");
  const std::pair<std::filesystem::path, const char*> cases[] = {
      {dir / "missing.exe", "missing.exe: "},
      {dir / "folder.exe", "folder.exe: not a regular file"},
  };
  for (const auto& [file, reason] : cases) {
    const Result<void> verified = verify_release_file(file, signature, keys.public_key);
    ASSERT_FALSE(verified.ok());
    EXPECT_TRUE(verified.error().starts_with("cannot read ")) << verified.error();
    EXPECT_NE(verified.error().find(reason), std::string::npos) << verified.error();

    const Result<std::string> signed_text = sign_release_file(file, keys.secret_key);
    ASSERT_FALSE(signed_text.ok());
    // Signing and verifying must report an unreadable file in the same words.
    EXPECT_EQ(signed_text.error(), verified.error());
  }
}

TEST(ReleaseFileDigestTest, DigestOfAFileReadInPieces) {
  TempDir dir;
  // FIPS 180-2's million "a", several 64 KiB pieces and a part of one.
  write_file(dir / "installer.exe", std::string(1000000, 'a'));
  const Result<std::string> digest = file_sha256(dir / "installer.exe");
  ASSERT_TRUE(digest.ok()) << digest.error();
  EXPECT_EQ(digest.value(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

  write_file(dir / "empty.exe", "");
  // A file of zero bytes has a digest like any other; only the missing one below is an error.
  EXPECT_EQ(file_sha256(dir / "empty.exe").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const Result<std::string> missing = file_sha256(dir / "missing.exe");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("cannot read ")) << missing.error();
}

}  // namespace
}  // namespace halvenor
