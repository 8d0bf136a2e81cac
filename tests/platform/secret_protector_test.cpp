// The secret protector of this build's system (AES-256-GCM under a per-user key file on Linux,
// DPAPI on Windows): whatever is protected reads back, the same text never protects to the same
// bytes twice, and damaged blobs are refused. What only one system has is in linux/ and
// windows/.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/secret_protector.h"
#include "platform/this_system.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::TempDir;
using namespace std::string_literals;

// UTF-8 spelled out as byte escapes, so the 20 bytes do not depend on how the compiler reads the
// source file.
const std::string kPassword = "Passw\xC3\xB6rt \xE2\x9C\x93 \xE5\xAF\x86\xE7\xA0\x81";

std::string binary_bytes(std::size_t size) {
  return halvenor::testing::pseudo_random_bytes(size, 2024);
}

class SecretProtectorTest : public ::testing::Test {
 protected:
  // ASSERT_ macros cannot be used in a function that returns a value, so a failure is recorded
  // here and comes back as an empty string, which callers check for before using the blob.
  std::string protect(const std::string& clear) {
    auto blob = protector->protect(clear);
    EXPECT_TRUE(blob.ok()) << blob.error();
    return blob.ok() ? blob.value() : std::string();
  }

  // Must stay declared before `protector`, whose initializer uses its path; it also outlives it,
  // since members are destroyed in reverse order.
  TempDir dir;
  std::unique_ptr<SecretProtector> protector =
      halvenor::testing::system_secret_protector(dir.path());
};

TEST_F(SecretProtectorTest, WhatIsProtectedReadsBack) {
  // The `s` suffix keeps the bytes after a NUL: "\0\xff\0"s is three bytes long, not zero.
  const std::string cases[] = {
      kPassword,
      "\xE5\xAF\x86\xE7\xA0\x81 p\xC3\xA4sswo\xCC\x88rd",
      "",
      "a",
      "nul\0inside"s,
      "\0\xff\0"s,
      std::string(100000, 'a'),
      binary_bytes(100 * 1024),
  };
  for (const std::string& clear : cases) {
    SCOPED_TRACE(clear.size());
    const std::string blob = protect(clear);
    ASSERT_FALSE(blob.empty());
    // An empty text is found at position 0 of any blob, and one to three bytes could turn up by
    // chance. Longer texts are searched by their first 16 bytes, or whole when shorter.
    if (clear.size() > 3) {
      EXPECT_EQ(blob.find(clear.substr(0, 16)), std::string::npos)
          << "the clear text shows in the blob";
    }
    auto back = protector->unprotect(blob);
    ASSERT_TRUE(back.ok()) << back.error();
    // EXPECT_EQ would print both values on failure, up to 100 KB each.
    EXPECT_TRUE(back.value() == clear);
  }
}

TEST_F(SecretProtectorTest, TheSameTextNeverGivesTheSameBlobTwice) {
  const std::string first = protect("same text");
  const std::string second = protect("same text");
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);
}

TEST_F(SecretProtectorTest, DamagedBlobsAreRefused) {
  const std::string blob = protect(kPassword);
  ASSERT_GT(blob.size(), 16u);
  struct Case {
    const char* what;
    std::string damaged;
  };
  std::string flipped_middle = blob;
  // XOR with a non-zero mask changes the byte whatever its value, so the copy is sure to differ
  // from the blob.
  flipped_middle[blob.size() / 2] ^= 0x01;
  std::string flipped_last = blob;
  flipped_last.back() ^= 0x80;
  const Case cases[] = {
      {"a bit flipped in the middle", flipped_middle},
      {"a bit flipped in the last byte", flipped_last},
      {"cut in half", blob.substr(0, blob.size() / 2)},
      {"one byte short", blob.substr(0, blob.size() - 1)},
      {"one byte only", blob.substr(0, 1)},
      {"empty", ""},
      {"not a blob at all", "dpapi is not this"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto back = protector->unprotect(c.damaged);
    ASSERT_FALSE(back.ok());
    // rfind from position 0 matches only a prefix; the reason after it is left open.
    EXPECT_EQ(back.error().rfind("cannot unprotect data: ", 0), 0u) << back.error();
  }
}

}  // namespace
}  // namespace halvenor::platform
