// DPAPI through the Windows secret protector, alone and under the stored "dpapi:" form.

#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "config/agent_crypto.h"
#include "platform/windows/windows_platform.h"

namespace halvenor::platform {
namespace {

using namespace std::string_literals;

const std::string kPassword = "Passw\xC3\xB6rt \xE2\x9C\x93 \xE5\xAF\x86\xE7\xA0\x81";

// Yields the same bytes in each run because the seed is fixed. The unsigned state wraps at 32
// bits, and the top byte is taken because the low bits of such a generator repeat quickly. The
// first state is 131874305, which gives the byte 7.
std::string binary_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2024;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

class SecretProtectorTest : public ::testing::Test {
 protected:
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded and an
  // empty blob returned. The callers check for that before they use it.
  std::string protect(const std::string& clear) {
    auto blob = protector.protect(clear);
    EXPECT_TRUE(blob.ok()) << blob.error();
    return blob.ok() ? blob.value() : std::string();
  }

  WindowsSecretProtector protector;
};

TEST_F(SecretProtectorTest, WhatIsProtectedReadsBack) {
  for (const std::string& clear :
       {kPassword, ""s, "a"s, "nul\0inside"s, binary_bytes(100 * 1024)}) {
    SCOPED_TRACE(clear.size());
    const std::string blob = protect(clear);
    ASSERT_FALSE(blob.empty());
    // A text of up to 3 bytes could turn up in a blob by chance, and an empty one is found in any
    // string.
    if (clear.size() > 3) {
      EXPECT_EQ(blob.find(clear), std::string::npos) << "the clear text shows in the blob";
    }
    auto back = protector.unprotect(blob);
    ASSERT_TRUE(back.ok()) << back.error();
    // Compared inside EXPECT_TRUE, so a failure does not print 100 KiB of bytes.
    EXPECT_TRUE(back.value() == clear);
  }
}

TEST_F(SecretProtectorTest, DamagedBlobsAreRefused) {
  const std::string blob = protect(kPassword);
  // Also guards the code below, which changes the middle and last bytes and cuts the blob short.
  ASSERT_GT(blob.size(), 16u);
  struct Case {
    const char* what;
    std::string damaged;
  };
  std::string flipped_middle = blob;
  flipped_middle[blob.size() / 2] ^= 0x01;
  std::string flipped_last = blob;
  flipped_last.back() ^= 0x80;
  const Case cases[] = {
      {"a bit flipped in the middle", flipped_middle},
      {"a bit flipped in the last byte", flipped_last},
      {"cut in half", blob.substr(0, blob.size() / 2)},
      {"one byte short", blob.substr(0, blob.size() - 1)},
      {"empty", ""},
      {"not a blob at all", "dpapi is not this"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto back = protector.unprotect(c.damaged);
    ASSERT_FALSE(back.ok());
    EXPECT_EQ(back.error().rfind("cannot unprotect data: ", 0), 0u) << back.error();
  }
}

TEST_F(SecretProtectorTest, StoredFormReadsBackAndDamageReadsAsEmpty) {
  const auto stored = encrypt(protector, kPassword);
  ASSERT_TRUE(stored.has_value());
  // The prefix is 6 characters long, which is what substr(6) below takes off.
  ASSERT_EQ(stored->rfind("dpapi:", 0), 0u) << *stored;
  EXPECT_EQ(decrypt(protector, *stored), kPassword);
  EXPECT_EQ(encrypt(protector, ""), std::string()) << "an empty text stays empty";

  // The blob inside the stored form, damaged after decoding and encoded again.
  auto blob = base64_decode(stored->substr(6));
  ASSERT_TRUE(blob.has_value());
  std::string damaged = *blob;
  // Encoding the changed bytes again keeps the base64 valid, so the damage is met when
  // unprotecting and not already when decoding.
  damaged[damaged.size() / 2] ^= 0x10;
  for (const std::string& value :
       {"dpapi:" + base64_encode(damaged), "dpapi:" + base64_encode(blob->substr(0, 20)),
        stored->substr(0, stored->size() / 2), "dpapi:"s}) {
    SCOPED_TRACE(value);
    // decrypt reports no error: damage, a cut text and a bare prefix all read as the empty text.
    EXPECT_EQ(decrypt(protector, value), "");
  }
}

}  // namespace
}  // namespace halvenor::platform
