// The configuration on the real Windows platform: config.json and the policy cache as they land
// on disk (CR LF line ends), and the password stored under DPAPI in the "dpapi:" form.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/base64.h"
#include "config/agent_config.h"
#include "config/agent_crypto.h"
#include "platform/windows/windows_platform.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::read_file;
using halvenor::testing::TempDir;
using namespace std::string_literals;

const std::string kPassword = "Passw\xC3\xB6rt \xE2\x9C\x93 \xE5\xAF\x86\xE7\xA0\x81";

// Every "\n" has its "\r" in front, and nothing else in the text uses a bare "\n".
void expect_only_crlf_line_ends(const std::string& bytes) {
  std::size_t line_ends = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      ++line_ends;
      EXPECT_TRUE(i > 0 && bytes[i - 1] == '\r') << "a lone LF at byte " << i;
    }
  }
  EXPECT_GT(line_ends, 0u) << "no line ends at all";
}

class ConfigWindowsTest : public ::testing::Test {
 protected:
  TempDir dir;
  WindowsSecretProtector dpapi;
};

TEST_F(ConfigWindowsTest, AgentConfigWritesCrLfAndProtectsThePasswordWithDpapi) {
  halvenor::testing::FakePlatform fakes;
  halvenor::testing::LogCapture log;
  Platform services{fakes.clock, fakes.processes,   fakes.workstation, fakes.single_instance,
                    dpapi,       fakes.hardware_id, *fakes.http,       fakes.notifier,
                    fakes.tray,  fakes.shares,      fakes.launcher};
  const std::string& password = kPassword;
  {
    AgentConfig config(services, dir.path());
    config.backend_url.set("http://127.0.0.1:8000");
    config.device_id.set("dev-42");
    config.target_username.set("\xE5\xB0\x8F\xE6\x98\x8E");
    config.nas_password.set(password);
    config.save_local();
    config._save_cache();
  }
  for (const char* name : {"config.json", "policy_cache.json"}) {
    SCOPED_TRACE(name);
    expect_only_crlf_line_ends(read_file(dir / name));
  }
  const std::string stored = read_file(dir / "config.json");
  EXPECT_NE(stored.find("\"nas_password\": \"dpapi:"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("Passw"), std::string::npos) << "the password is stored in clear";

  AgentConfig reloaded(services, dir.path());
  EXPECT_EQ(reloaded.nas_password.get(), password);
  EXPECT_EQ(reloaded.target_username.get(), "\xE5\xB0\x8F\xE6\x98\x8E");
  EXPECT_EQ(reloaded.device_id.get(), "dev-42");
}

TEST_F(ConfigWindowsTest, StoredFormOfAPasswordReadsBackAndDamageReadsAsEmpty) {
  const auto stored = encrypt(dpapi, kPassword);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->rfind("dpapi:", 0), 0u) << *stored;
  EXPECT_EQ(decrypt(dpapi, *stored), kPassword);
  EXPECT_EQ(encrypt(dpapi, ""), std::string()) << "an empty text stays empty";

  // The blob inside the stored form, damaged after decoding and encoded again.
  auto blob = base64_decode(stored->substr(6));
  ASSERT_TRUE(blob.has_value());
  std::string damaged = *blob;
  damaged[damaged.size() / 2] ^= 0x10;
  for (const std::string& value :
       {"dpapi:" + base64_encode(damaged), "dpapi:" + base64_encode(blob->substr(0, 20)),
        stored->substr(0, stored->size() / 2), "dpapi:"s}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(decrypt(dpapi, value), "");
  }
}

}  // namespace
}  // namespace halvenor::platform
