// What only the Linux secret protector has: the blob's layout, the key file (created private on
// first use, refused when damaged, agreed on by protectors racing to create it) and where it
// lives. What both systems' protectors do is in ../secret_protector_test.cpp.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/file_modes.h"
#include "platform/linux/linux_platform.h"
#include "support/bounded_wait.h"
#include "support/env_override.h"
#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::entries_of;
using halvenor::testing::EnvOverride;
using halvenor::testing::join_within;
using halvenor::testing::mode_of;
using halvenor::testing::read_file;
using halvenor::testing::TempDir;
using halvenor::testing::UmaskOverride;
using halvenor::testing::write_file;
using namespace std::string_literals;

// Runs LinuxSecretProtector on key files in temporary directories and checks both the blobs it
// returns and what it leaves on disk. The first protect() creates the 32-byte key along with
// missing parent directories; later calls, and other protectors on the same path, read that key
// back. unprotect() never creates one, and it refuses a blob that was changed, cut, extended or
// made with another key. A key file of the wrong size stops both operations and stays untouched.
TEST(SecretProtectorLinuxTest, BlobIsTheVersionByteANonceTheCipherTextAndATag) {
  TempDir dir;
  LinuxSecretProtector protector(dir / "secret.key");
  // The cases cover multi-byte text, an empty string, zero bytes kept by the s suffix, and a long
  // input.
  const std::string cases[] = {"密码 pässwörd", "", "\0\xff\0"s, std::string(100000, 'a')};
  for (const std::string& clear : cases) {
    auto blob = protector.protect(clear);
    ASSERT_TRUE(blob.ok()) << blob.error();
    // The fixed parts add 29 bytes, so the three-byte case yields a blob of 32.
    ASSERT_EQ(blob.value().size(), 1 + 12 + clear.size() + 16);
    EXPECT_EQ(blob.value()[0], '\x01');
    // An empty text would be found at position 0 of the blob, and a very short one might turn up
    // by chance, so only longer texts are searched for.
    if (clear.size() > 16) {
      EXPECT_EQ(blob.value().find(clear.substr(0, 16)), std::string::npos);
    }
    auto back = protector.unprotect(blob.value());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back.value(), clear);
  }
}

TEST(SecretProtectorLinuxTest, CreatesAPrivateKeyFileOnFirstUse) {
  TempDir dir;
  // Clears the umask, so nothing but the protector's own choice of modes can keep the key and its
  // directories private.
  UmaskOverride permissive(0);
  const auto key = dir / "data" / "halvenor" / "secret.key";
  LinuxSecretProtector protector(key);
  ASSERT_FALSE(std::filesystem::exists(key));
  ASSERT_TRUE(protector.protect("x").ok());
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(mode_of(dir / "data" / "halvenor"), 0700u);
  // Nothing else may remain beside the key, such as a temporary file used while creating it.
  EXPECT_EQ(entries_of(key.parent_path()), std::set<std::string>{"secret.key"});

  // Later use keeps the key.
  const std::string key_bytes = read_file(key);
  ASSERT_TRUE(protector.protect("y").ok());
  EXPECT_EQ(read_file(key), key_bytes);
}

TEST(SecretProtectorLinuxTest, OnlyTheSameKeyFileUnprotects) {
  TempDir dir;
  LinuxSecretProtector writer(dir / "a.key");
  auto blob = writer.protect("secret");
  ASSERT_TRUE(blob.ok()) << blob.error();

  // A new object has to read the key from disk, which is what a restarted program would do.
  LinuxSecretProtector same_key(dir / "a.key");
  auto back = same_key.unprotect(blob.value());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), "secret");

  LinuxSecretProtector other_key(dir / "b.key");
  // Makes sure b.key exists, so the refusal that follows is due to a different key and not to an
  // absent one.
  ASSERT_TRUE(other_key.protect("creates b.key").ok());
  EXPECT_FALSE(other_key.unprotect(blob.value()).ok());

  LinuxSecretProtector no_key(dir / "missing.key");
  auto missing = no_key.unprotect(blob.value());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find((dir / "missing.key").string()), std::string::npos);
  // Looking for a key must leave no new file behind, as a new key could not open the old blob
  // anyway.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.key"));
}

TEST(SecretProtectorLinuxTest, RejectsAnyAlteredByte) {
  TempDir dir;
  LinuxSecretProtector protector(dir / "secret.key");
  auto blob = protector.protect("secret");
  ASSERT_TRUE(blob.ok()) << blob.error();
  for (std::size_t i = 0; i < blob.value().size(); ++i) {
    std::string altered = blob.value();
    // XOR with 1 changes the byte whatever it holds, so each round tests a blob that differs from
    // the good one in a single bit.
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    EXPECT_FALSE(protector.unprotect(altered).ok()) << "byte " << i;
  }
}

TEST(SecretProtectorLinuxTest, RejectsTruncatedOrForeignBlobs) {
  TempDir dir;
  LinuxSecretProtector protector(dir / "secret.key");
  auto blob = protector.protect("secret");
  ASSERT_TRUE(blob.ok()) << blob.error();
  const std::string& b = blob.value();
  std::string version_two = b;
  version_two[0] = '\x02';
  std::string version_zero = b;
  version_zero[0] = '\x00';
  // Of the 35 bytes in this blob, 29 are fixed parts. A prefix of 28 cannot hold them, while the
  // cases of 34 and 36 bytes are wrong by a single byte.
  const std::string cases[] = {
      "",          b.substr(0, 1), b.substr(0, 28), b.substr(0, b.size() - 1),
      version_two, version_zero,   b + "x",
  };
  for (const std::string& bad : cases) {
    EXPECT_FALSE(protector.unprotect(bad).ok()) << "size " << bad.size();
  }
}

TEST(SecretProtectorLinuxTest, RefusesAKeyFileOfTheWrongSizeAndKeepsIt) {
  // Zero bytes, and one byte either side of the right size of 32.
  for (std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}}) {
    TempDir dir;
    const auto key = dir / "secret.key";
    const std::string content(size, 'k');
    write_file(key, content);
    LinuxSecretProtector protector(key);
    EXPECT_FALSE(protector.protect("x").ok()) << size;
    // The blob is long enough and starts with the right version byte, leaving the key file as the
    // reason to refuse it.
    EXPECT_FALSE(protector.unprotect(std::string(40, '\x01')).ok()) << size;
    EXPECT_EQ(read_file(key), content);
  }
}

TEST(SecretProtectorLinuxTest, ProtectorsRacingToCreateTheKeyAgreeOnIt) {
  TempDir dir;
  const auto key = dir / "new" / "secret.key";
  constexpr int thread_count = 8;
  // Has its full size before the threads start, so each one can fill its own slot without a lock.
  std::vector<std::optional<std::string>> blobs(thread_count);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own protector, so they can agree on a key only through the file. The
      // folder "new" does not exist yet either, so creating it is part of the race.
      LinuxSecretProtector protector(key);
      auto blob = protector.protect("from " + std::to_string(t));
      if (blob.ok()) {
        blobs[t] = blob.value();
      }
    });
  }
  // The slots may be read only after the join, which also makes the threads' writes visible here.
  join_within(threads, "the protecting threads");
  LinuxSecretProtector reader(key);
  for (int t = 0; t < thread_count; ++t) {
    ASSERT_TRUE(blobs[t].has_value()) << t;
    auto back = reader.unprotect(*blobs[t]);
    ASSERT_TRUE(back.ok()) << t << ": " << back.error();
    EXPECT_EQ(back.value(), "from " + std::to_string(t));
  }
  EXPECT_EQ(entries_of(key.parent_path()), std::set<std::string>{"secret.key"});
}

TEST(SecretProtectorLinuxTest, DefaultKeyPathFollowsXdgDataHome) {
  EnvOverride home("HOME", "/home/someone");
  struct Case {
    std::optional<std::string> data_home;
    std::filesystem::path expected;
  };
  // An empty or relative XDG_DATA_HOME is ignored as if unset, and the path under HOME is used.
  const Case cases[] = {
      {"/data/elsewhere", "/data/elsewhere/halvenor/secret.key"},
      {std::nullopt, "/home/someone/.local/share/halvenor/secret.key"},
      {"", "/home/someone/.local/share/halvenor/secret.key"},
      {"relative/data", "/home/someone/.local/share/halvenor/secret.key"},
  };
  for (const Case& c : cases) {
    EnvOverride data_home("XDG_DATA_HOME", c.data_home);
    EXPECT_EQ(default_secret_key_path(), c.expected) << c.data_home.value_or("(unset)");
  }
}

}  // namespace
}  // namespace halvenor::platform
