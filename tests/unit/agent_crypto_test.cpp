/*
 * Checks how a secret is kept as text: encrypt puts the protector's output in Base64 behind the
 * prefix "dpapi:", and decrypt reverses it. A fake protector takes the platform's place, so a test
 * can pick the account label and switch protection off. The two directions fail differently:
 * encrypt returns no value, while decrypt returns a plain string that is empty for a blob it
 * cannot read.
 */
#include "config/agent_crypto.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/fakes.h"

namespace halvenor {
namespace {

using testing::FakeSecretProtector;

TEST(AgentCryptoTest, EncryptWritesPrefixAndBase64AndDecryptReadsItBack) {
  FakeSecretProtector protector;
  const auto stored = encrypt(protector, "共享密码 pass");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->starts_with("dpapi:"));
  EXPECT_EQ(stored->find("共享密码"), std::string::npos) << "clear text leaked into " << *stored;
  // The prefix is six characters long, so the Base64 part starts at index 6.
  EXPECT_TRUE(base64_decode(stored->substr(6)).has_value());
  EXPECT_EQ(decrypt(protector, *stored), "共享密码 pass");
}

TEST(AgentCryptoTest, EmptyStaysEmptyAndUnavailableProtectionGivesNothing) {
  FakeSecretProtector protector;
  EXPECT_EQ(encrypt(protector, ""), std::optional<std::string>(""));
  protector.set_available(false);
  EXPECT_FALSE(encrypt(protector, "secret").has_value());
}

struct DecryptCase {
  std::string stored;
  std::string expected;
  const char* why;
};

TEST(AgentCryptoTest, DecryptNeverFails) {
  FakeSecretProtector mine("kid");
  FakeSecretProtector other("parent");
  const std::string foreign = *encrypt(other, "their secret");
  // The blob carries mine's own label, "kid", so it is not turned down as foreign; 0xFF and 0xFE
  // cannot occur in UTF-8.
  const std::string not_utf8 = "dpapi:" + base64_encode("FAKE[kid]\xff\xfe");
  const std::vector<DecryptCase> cases = {
      {"", "", "empty"},
      {"plain old password", "plain old password", "clear text of an older version"},
      {"DPAPI:abc", "DPAPI:abc", "the prefix is compared case-sensitively"},
      {foreign, "", "blob of another account"},
      {"dpapi:Zm9vY", "", "bad Base64"},
      {"dpapi:", "", "prefix alone"},
      {not_utf8, "", "clear bytes that are not UTF-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decrypt(mine, c.stored), c.expected) << c.why;
  }
}

}  // namespace
}  // namespace halvenor
