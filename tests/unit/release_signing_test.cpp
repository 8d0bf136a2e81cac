/*
 * Checks the pieces that release signing is built on: the SHA-256 digest, the hexadecimal text
 * forms of keys and signatures, and the making of key pairs. The parsers return a result with
 * either the bytes or an error text, and the tests compare those texts in whole or in part. Text
 * read in is turned back into text with release_hex_text, which writes lower case, so a round trip
 * also shows that upper case is accepted.
 */
#include "update/release_signing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace halvenor {
namespace {

// ----- SHA-256 -----

struct DigestCase {
  const char* name;
  std::string input;
  const char* digest;
};

// The digests of FIPS 180-2's examples and of an empty stream.
const DigestCase kDigestCases[] = {
    {"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"MillionA", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Feeding the data in pieces must give the same digest as feeding it at once. The piece sizes are
// 1, 4, 13, 40, 121 and so on, so the fifth piece runs from byte 58 to 179 and crosses two block
// borders. For empty input the loop does not run, and the digest is taken without a single update.
TEST(ReleaseSha256Test, DigestsKnownInputsWholeAndInPieces) {
  for (const DigestCase& c : kDigestCases) {
    Sha256 whole;
    whole.update(c.input);
    EXPECT_EQ(whole.hex_digest(), c.digest) << c.name;

    // Pieces of sizes that fall on and across SHA-256's 64-byte blocks.
    Sha256 pieces;
    std::string_view rest = c.input;
    for (std::size_t size = 1; !rest.empty(); size = size * 3 + 1) {
      const std::string_view piece = rest.substr(0, size);
      pieces.update(piece);
      // The last piece can be shorter than size, because substr stops at the end. Removing size
      // characters instead would go past the end of the view, which is undefined.
      rest.remove_prefix(piece.size());
    }
    EXPECT_EQ(pieces.hex_digest(), c.digest) << c.name << " in pieces";
  }
}

TEST(ReleaseSha256Test, EmptyPiecesChangeNothing) {
  Sha256 digest;
  digest.update("");
  digest.update("a");
  digest.update("");
  digest.update("bc");
  // Index 1 is the "abc" row, so the order of kDigestCases matters here.
  EXPECT_EQ(digest.hex_digest(), kDigestCases[1].digest);
}

// ----- the text forms -----

TEST(ReleaseHexTextTest, WritesLowerCaseDigitsTwoPerByte) {
  // The bytes 0x00 and 0x0f show that leading zeros are kept, two digits for each byte.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(release_hex_text(bytes), "000fa0ff5c");
  EXPECT_EQ(release_hex_text({}), "");
}

// These digits have to stay in lower case, since the tests compare them directly with the output
// of release_hex_text.
const std::string kKeyDigits = "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf";

struct KeyTextCase {
  const char* name;
  // A std::string, not a C string, so that a row can hold a zero byte.
  std::string text;
  bool accepted;
  const char* error_part;  // what the failure must say; nothing for an accepted text
};

// Space, tab, CR and LF are dropped at both ends; a vertical tab or zero byte is not, and is
// reported at byte 64. The characters are checked before the count: "0x" plus 64 digits fails on
// the 'x', not on the length.
TEST(ReleaseKeyTextTest, PublicKeyIsSixtyFourDigitsWithBlanksAround) {
  std::string upper = kKeyDigits;
  for (char& c : upper) {
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  std::string inner_blank = kKeyDigits;
  inner_blank[32] = ' ';
  const KeyTextCase cases[] = {
      {"Bare", kKeyDigits, true, ""},
      {"UpperCase", upper, true, ""},
      {"LineEnd", kKeyDigits + "\n", true, ""},
      {"WindowsLineEnd", kKeyDigits + "\r\n", true, ""},
      {"BlanksAround", " \t" + kKeyDigits + " \r\n\n", true, ""},
      {"Empty", "", false, "the public key is empty"},
      {"OnlyBlanks", " \r\n\t", false, "the public key is empty"},
      {"OneDigitShort", kKeyDigits.substr(1), false, "has 63 hexadecimal digits, not 64"},
      {"OneDigitLong", kKeyDigits + "0", false, "has 65 hexadecimal digits, not 64"},
      {"SecretKeyLength", kKeyDigits + kKeyDigits, false, "has 128 hexadecimal digits, not 64"},
      {"BlankInside", inner_blank, false, "' ' at byte 32, which is not a hexadecimal digit"},
      {"NotHex", "g" + kKeyDigits.substr(1), false, "'g' at byte 0"},
      {"HexPrefix", "0x" + kKeyDigits, false, "'x' at byte 1"},
      // Offsets count from the start of the text, blanks included.
      {"NotHexAfterBlanks", "  " + kKeyDigits.substr(0, 10) + "z", false, "'z' at byte 12"},
      {"ByteOrderMark", "\xEF\xBB\xBF" + kKeyDigits, false, "at byte 0"},
      {"NulByte", kKeyDigits + std::string(1, '\0'), false, "at byte 64"},
      {"VerticalTab", kKeyDigits + "\v", false, "at byte 64"},
  };
  for (const KeyTextCase& c : cases) {
    const Result<ReleasePublicKey> parsed = parse_release_public_key(c.text);
    ASSERT_EQ(parsed.ok(), c.accepted) << c.name << (parsed.ok() ? "" : ": " + parsed.error());
    if (parsed.ok()) {
      EXPECT_EQ(release_hex_text(parsed.value()), kKeyDigits) << c.name;
    } else {
      EXPECT_NE(parsed.error().find(c.error_part), std::string::npos)
          << c.name << ": " << parsed.error();
    }
  }
}

// An error names at most one byte with its place, or a count, so it stays short however long the
// input is. For signatures the first two texts are already over the size bound, and only the third
// gets as far as the check of its characters.
TEST(ReleaseKeyTextTest, FailuresNeverQuoteTheInput) {
  const std::string long_garbage = std::string(100000, 'a') + "<script>" + std::string(100, 'b');
  const std::string cases[] = {long_garbage, std::string(5000, 'A'), "-----BEGIN PUBLIC KEY-----"};
  for (const std::string& text : cases) {
    const Result<ReleasePublicKey> key = parse_release_public_key(text);
    ASSERT_FALSE(key.ok());
    EXPECT_LT(key.error().size(), 100u) << key.error();
    const Result<ReleaseSignature> signature = parse_release_signature(text);
    ASSERT_FALSE(signature.ok());
    EXPECT_LT(signature.error().size(), 100u) << signature.error();
  }
}

TEST(ReleaseKeyTextTest, SignatureFileIsBoundedBeforeItIsRead) {
  const std::string digits(128, 'a');
  // Up to the bound, blanks around the digits are allowed; one byte more is refused whatever it
  // holds.
  const std::string at_bound = digits + std::string(MAX_SIGNATURE_FILE_BYTES - digits.size(), ' ');
  const Result<ReleaseSignature> fits = parse_release_signature(at_bound);
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(release_hex_text(fits.value()), digits);

  // The extra byte is a blank that trimming would have removed, so this refusal can come only from
  // the size check.
  const Result<ReleaseSignature> over = parse_release_signature(at_bound + " ");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "the signature file is larger than 4096 bytes");
}

// In the row with two signatures, the first line end has digits after it, so it is not trimmed but
// reported as a wrong character at byte 128. The error writes it as a backslash and an n.
TEST(ReleaseKeyTextTest, SignatureIsOneHundredTwentyEightDigits) {
  const std::string digits(128, 'F');
  const KeyTextCase cases[] = {
      {"WithLineEnd", digits + "\n", true, ""},
      {"Truncated", digits.substr(0, 100), false,
       "the signature has 100 hexadecimal digits, not 128"},
      {"TwoSignatures", digits + "\n" + digits + "\n", false, "'\\n' at byte 128"},
      {"Empty", "", false, "the signature is empty"},
      {"Binary", std::string("\x89PNG\r\n", 6), false, "at byte 0"},
  };
  for (const KeyTextCase& c : cases) {
    const Result<ReleaseSignature> parsed = parse_release_signature(c.text);
    ASSERT_EQ(parsed.ok(), c.accepted) << c.name << (parsed.ok() ? "" : ": " + parsed.error());
    if (parsed.ok()) {
      EXPECT_EQ(release_hex_text(parsed.value()), std::string(128, 'f')) << c.name;
    } else {
      EXPECT_NE(parsed.error().find(c.error_part), std::string::npos)
          << c.name << ": " << parsed.error();
    }
  }
}

// ----- key pairs -----

TEST(ReleaseKeyPairTest, SecretKeyTextReadsBackAndCarriesItsPublicKey) {
  const Result<ReleaseKeyPair> made = make_release_key_pair();
  ASSERT_TRUE(made.ok()) << made.error();
  const ReleaseKeyPair& pair = made.value();

  // The added line end stands for a key read from a text file. The secret key is 64 bytes, hence
  // 128 digits.
  const Result<ReleaseSecretKey> secret =
      parse_release_secret_key(release_hex_text(pair.secret_key) + "\n");
  ASSERT_TRUE(secret.ok()) << secret.error();
  EXPECT_EQ(secret.value(), pair.secret_key);
  // The secret key's second half is the public key.
  EXPECT_TRUE(
      std::equal(pair.public_key.begin(), pair.public_key.end(), pair.secret_key.begin() + 32));

  // A second call must give a different key; a generator that returned a constant pair would pass
  // every check above.
  const Result<ReleaseKeyPair> other = make_release_key_pair();
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_NE(other.value().public_key, pair.public_key);
}

// Both altered keys have the right length and valid digits, so only the comparison of the two
// halves can refuse them. One has another pair's public half, the other a single changed bit in
// its first half.
TEST(ReleaseKeyPairTest, SecretKeyWhoseHalvesDoNotBelongTogetherIsRefused) {
  const ReleaseKeyPair pair = make_release_key_pair().value();
  const ReleaseKeyPair other = make_release_key_pair().value();
  ReleaseSecretKey mixed = pair.secret_key;
  std::copy(other.public_key.begin(), other.public_key.end(), mixed.begin() + 32);
  ReleaseSecretKey flipped = pair.secret_key;
  // Byte 5 lies in the first 32 bytes, so the public half stays as it was and no longer fits.
  flipped[5] ^= 0x01;

  for (const ReleaseSecretKey& key : {mixed, flipped}) {
    const Result<ReleaseSecretKey> parsed = parse_release_secret_key(release_hex_text(key));
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(),
              "the secret key's second half is not the public key of its first half");
  }
  // A public key given in place of a secret key is caught by its length, 64 digits where 128 are
  // needed.
  const Result<ReleaseSecretKey> short_key =
      parse_release_secret_key(release_hex_text(pair.public_key));
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.error(), "the secret key has 64 hexadecimal digits, not 128");
}

// The build's own key is the build setting, nothing when the setting is empty.
TEST(ReleaseKeyPairTest, BuiltInKeyIsTheBuildSetting) {
  // The setting reaches this test as a macro, so the test and the library have to be built with
  // the same value.
  const std::string setting = HALVENOR_TEST_RELEASE_PUBLIC_KEY;
  const std::optional<ReleasePublicKey> key = built_in_release_key();
  if (setting.empty()) {
    EXPECT_FALSE(key.has_value());
  } else {
    ASSERT_TRUE(key.has_value());
    // The setting may be written in upper case, while release_hex_text writes lower case.
    EXPECT_EQ(release_hex_text(*key), to_lower_ascii(setting));
  }
}

}  // namespace
}  // namespace halvenor
