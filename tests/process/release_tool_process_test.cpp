// halvenor-release, the built tool, as the person who publishes a release runs it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "process_support.h"
#include "support/child_process.h"
#include "support/release_files.h"
#include "support/temp_dir.h"
#include "update/release_manifest.h"
#include "update/release_signing.h"

namespace halvenor::testing {
namespace {

const fs::path kReleaseToolPath = HALVENOR_RELEASE_TOOL_PATH;

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class ReleaseToolTest : public ::testing::Test {
 protected:
  ToolRun run_tool(const std::vector<std::string>& arguments) {
    const fs::path output = dir / ("run-" + std::to_string(++runs_));
    ChildProcess child(kReleaseToolPath, arguments, {{"PATH", "/usr/bin:/bin"}}, output);
    const std::optional<int> exit_code = child.wait_for_exit(kExitTimeout);
    if (!exit_code) {
      child.kill();
      ADD_FAILURE() << "halvenor-release did not end";
    }
    return ToolRun{exit_code.value_or(-1), read_file(child.stdout_path()),
                   read_file(child.stderr_path())};
  }

  // A key pair made by the tool in a folder of the test.
  fs::path make_keys(const std::string& name) {
    const ToolRun keygen = run_tool({"keygen", (dir / name).string()});
    EXPECT_EQ(keygen.exit_code, 0) << keygen.err;
    return dir / name;
  }

  static ReleasePublicKey public_key_in(const fs::path& keys) {
    return parse_release_public_key(read_file(keys / "release.pub")).value();
  }

  TempDir dir;

 private:
  int runs_ = 0;
};

TEST_F(ReleaseToolTest, KeygenWritesAnOwnerOnlySecretKeyAndItsPublicKey) {
  const ToolRun keygen = run_tool({"keygen", (dir / "keys").string()});
  ASSERT_EQ(keygen.exit_code, 0) << keygen.err;

  const std::string secret_text = read_file(dir / "keys" / "release.key");
  const std::string public_text = read_file(dir / "keys" / "release.pub");
  EXPECT_TRUE(std::regex_match(secret_text, std::regex("[0-9a-f]{128}\n"))) << secret_text;
  EXPECT_TRUE(std::regex_match(public_text, std::regex("[0-9a-f]{64}\n"))) << public_text;
  struct stat secret_status {};
  ASSERT_EQ(::stat((dir / "keys" / "release.key").c_str(), &secret_status), 0);
  EXPECT_EQ(secret_status.st_mode & 07777, 0600u);

  // The secret key's second half is the public key, and the tool names it as the build setting.
  const Result<ReleaseSecretKey> secret = parse_release_secret_key(secret_text);
  ASSERT_TRUE(secret.ok()) << secret.error();
  const std::string public_digits = public_text.substr(0, 64);
  EXPECT_EQ(release_hex_text(std::span(secret.value()).subspan(32)), public_digits);
  EXPECT_NE(keygen.out.find("HALVENOR_RELEASE_PUBLIC_KEY=" + public_digits), std::string::npos)
      << keygen.out;

  // Every key pair is new.
  const fs::path other = make_keys("other");
  EXPECT_NE(read_file(other / "release.pub"), public_text);
}

TEST_F(ReleaseToolTest, KeygenNeverReplacesAKey) {
  const fs::path keys = make_keys("keys");
  const std::string secret = read_file(keys / "release.key");
  const std::string public_key = read_file(keys / "release.pub");
  const ToolRun again = run_tool({"keygen", keys.string()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("release.key already exists"), std::string::npos) << again.err;
  EXPECT_EQ(read_file(keys / "release.key"), secret);
  EXPECT_EQ(read_file(keys / "release.pub"), public_key);

  // A public key alone is not replaced either, and no secret key is left beside it.
  fs::create_directory(dir / "public-only");
  write_file(dir / "public-only" / "release.pub", public_key);
  const ToolRun beside = run_tool({"keygen", (dir / "public-only").string()});
  EXPECT_EQ(beside.exit_code, 1);
  EXPECT_NE(beside.err.find("release.pub already exists"), std::string::npos) << beside.err;
  EXPECT_FALSE(fs::exists(dir / "public-only" / "release.key"));
  EXPECT_EQ(read_file(dir / "public-only" / "release.pub"), public_key);
}

TEST_F(ReleaseToolTest, SignedInstallerVerifiesWithItsKeyOnly) {
  const fs::path keys = make_keys("keys");
  const fs::path installer = dir / "Halvenor_Setup-1.2.3.exe";
  write_file(installer, noise_bytes(200000));

  const ToolRun sign =
      run_tool({"sign", "--key", (keys / "release.key").string(), installer.string()});
  ASSERT_EQ(sign.exit_code, 0) << sign.err;
  const std::string signature = read_file(dir / "Halvenor_Setup-1.2.3.exe.sig");
  EXPECT_TRUE(std::regex_match(signature, std::regex("[0-9a-f]{128}\n"))) << signature;
  const Result<void> verified = verify_release_file(installer, signature, public_key_in(keys));
  EXPECT_TRUE(verified.ok()) << verified.error();

  // Another key's owner did not sign it.
  const fs::path stranger = make_keys("stranger");
  const Result<void> by_stranger =
      verify_release_file(installer, signature, public_key_in(stranger));
  ASSERT_FALSE(by_stranger.ok());
  EXPECT_EQ(by_stranger.error(), "the signature does not match the release key");

  // The file's argument may come before the key; signing again replaces the signature file.
  write_file(installer, "a changed installer");
  const ToolRun again =
      run_tool({"sign", installer.string(), "--key", (stranger / "release.key").string()});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  const std::string resigned = read_file(dir / "Halvenor_Setup-1.2.3.exe.sig");
  EXPECT_TRUE(verify_release_file(installer, resigned, public_key_in(stranger)).ok());
  EXPECT_FALSE(verify_release_file(installer, resigned, public_key_in(keys)).ok());
}

TEST_F(ReleaseToolTest, TamperedInstallerOrSignatureFailsTheCheck) {
  const fs::path keys = make_keys("keys");
  const fs::path installer = dir / "HalvenorAgent_Setup-2.0.0.exe";
  const std::string original = noise_bytes(70000);
  write_file(installer, original);
  ASSERT_EQ(
      run_tool({"sign", "--key", (keys / "release.key").string(), installer.string()}).exit_code,
      0);
  const std::string signature = read_file(dir / "HalvenorAgent_Setup-2.0.0.exe.sig");

  std::string tampered = original;
  tampered[66000] = static_cast<char>(tampered[66000] ^ 0x20);
  write_file(installer, tampered);
  const Result<void> changed = verify_release_file(installer, signature, public_key_in(keys));
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), "the signature does not match the release key");

  write_file(installer, original);
  const std::string bad_signatures[] = {signature.substr(0, 100), "", "garbage\n",
                                        noise_bytes(128)};
  for (const std::string& bad : bad_signatures) {
    const Result<void> verified = verify_release_file(installer, bad, public_key_in(keys));
    ASSERT_FALSE(verified.ok());
    EXPECT_TRUE(verified.error().starts_with("malformed signature file: ")) << verified.error();
  }
}

struct SignFailureCase {
  const char* name;
  std::string key_text;  // the key file's content; nothing: no key file
  bool installer_exists;
  const char* message_part;
};

TEST_F(ReleaseToolTest, SignFailuresNameTheReasonAndWriteNothing) {
  const fs::path keys = make_keys("keys");
  const std::string secret = read_file(keys / "release.key");
  const std::string public_key = read_file(keys / "release.pub");
  const SignFailureCase cases[] = {
      {"MissingInstaller", secret, false, "cannot read"},
      {"MissingKeyFile", "", true, "cannot read"},
      {"PublicKeyGiven", public_key, true, "holds a public key"},
      {"TruncatedKey", secret.substr(0, 100), true, "has 100 hexadecimal digits, not 128"},
      {"GarbageKey", "-----BEGIN PRIVATE KEY-----\n", true, "malformed key file"},
      {"KeyOfMismatchedHalves", secret.substr(0, 64) + std::string(64, '0') + "\n", true,
       "is not the public key of its first half"},
  };
  for (const SignFailureCase& c : cases) {
    const fs::path folder = dir / c.name;
    fs::create_directory(folder);
    const fs::path key_file = folder / "release.key";
    if (!c.key_text.empty()) {
      write_file(key_file, c.key_text);
    }
    const fs::path installer = folder / "Halvenor_Setup-1.0.0.exe";
    if (c.installer_exists) {
      write_file(installer, "installer");
    }
    const ToolRun sign = run_tool({"sign", "--key", key_file.string(), installer.string()});
    EXPECT_EQ(sign.exit_code, 1) << c.name;
    EXPECT_NE(sign.err.find(c.message_part), std::string::npos) << c.name << ": " << sign.err;
    EXPECT_EQ(sign.err.find("Usage"), std::string::npos) << c.name;
    EXPECT_FALSE(fs::exists(folder / "Halvenor_Setup-1.0.0.exe.sig")) << c.name;
  }
}

struct ManifestCase {
  const char* name;
  std::vector<std::string> files;
  std::string filename;  // the one the manifest names; empty: none qualifies
  std::string version;
};

TEST_F(ReleaseToolTest, ManifestNamesTheNewestInstaller) {
  // Names that are no installer: other capitals, another suffix, no version, a signature.
  const std::vector<std::string> decoys = {
      "halvenor_setup-9.9.9.exe",     "Halvenor_Setup-9.9.9.EXE",  "HALVENORAGENT_SETUP-9.9.9.exe",
      "Halvenor_Setup-9.9.9.msi",     "Halvenor_Setup-latest.exe", "Halvenor_Setup-9.9.exe",
      "Halvenor_Setup-9.9.9.exe.sig", "Halvenor_Setup-.exe",       "Setup-9.9.9.exe"};
  const auto with_decoys = [&](std::vector<std::string> files) {
    files.insert(files.end(), decoys.begin(), decoys.end());
    return files;
  };
  const ManifestCase cases[] = {
      {"PreReleaseOfANewerNumber",
       with_decoys({"Halvenor_Setup-1.0.2.exe", "HalvenorAgent_Setup-1.0.10-rc.3.exe",
                    "HalvenorAgent_Setup-1.0.9.deb"}),
       "HalvenorAgent_Setup-1.0.10-rc.3.exe", "1.0.10-rc.3"},
      {"ReleaseBeatsItsPreRelease",
       with_decoys({"Halvenor_Setup-1.0.10-rc.3.exe", "Halvenor_Setup-1.0.10.deb",
                    "Halvenor_Setup-1.0.9.exe"}),
       "Halvenor_Setup-1.0.10.deb", "1.0.10"},
      {"LaterPreReleaseBuild",
       {"Halvenor_Setup-2.0.0-dev.20260808.1944.exe", "Halvenor_Setup-2.0.0-dev.20260809.0100.exe"},
       "Halvenor_Setup-2.0.0-dev.20260809.0100.exe",
       "2.0.0-dev.20260809.0100"},
      {"WindowsInstallerOfTheSameVersion",
       {"HalvenorAgent_Setup-3.1.0.deb", "HalvenorAgent_Setup-3.1.0.exe"},
       "HalvenorAgent_Setup-3.1.0.exe",
       "3.1.0"},
      {"OnlyDecoys", decoys, "", ""},
      {"Empty", {}, "", ""},
  };
  for (const ManifestCase& c : cases) {
    const fs::path folder = dir / c.name;
    fs::create_directory(folder);
    for (const std::string& file : c.files) {
      write_file(folder / file, "installer " + file);
    }
    // A folder with an installer's name is not one.
    fs::create_directory(folder / "Halvenor_Setup-99.0.0.exe");

    const ToolRun manifest = run_tool({"manifest", folder.string()});
    if (c.filename.empty()) {
      EXPECT_EQ(manifest.exit_code, 1) << c.name;
      EXPECT_NE(manifest.err.find("no installer in"), std::string::npos)
          << c.name << ": " << manifest.err;
      EXPECT_FALSE(fs::exists(folder / "latest.json")) << c.name;
      continue;
    }
    ASSERT_EQ(manifest.exit_code, 0) << c.name << ": " << manifest.err;
    const std::string text = read_file(folder / "latest.json");
    EXPECT_EQ(text,
              write_release_manifest(c.version, c.filename, sha256_of("installer " + c.filename)))
        << c.name;
    const auto read = read_release_manifest(text);
    ASSERT_TRUE(std::holds_alternative<ReleaseManifest>(read)) << c.name;
    EXPECT_EQ(std::get<ReleaseManifest>(read).filename, c.filename) << c.name;
    // None of them is signed.
    EXPECT_NE(manifest.err.find(c.filename + ".sig is missing"), std::string::npos) << manifest.err;
  }
}

TEST_F(ReleaseToolTest, ManifestTakesTheDigestOfTheWholeInstaller) {
  const std::string bytes = noise_bytes(3 * 65536 + 5);
  write_file(dir / "Halvenor_Setup-1.0.0.exe", bytes);
  write_file(dir / "Halvenor_Setup-1.0.0.exe.sig", std::string(128, '0') + "\n");
  const ToolRun manifest = run_tool({"manifest", dir.path().string()});
  ASSERT_EQ(manifest.exit_code, 0) << manifest.err;
  const auto read = read_release_manifest(read_file(dir / "latest.json"));
  ASSERT_TRUE(std::holds_alternative<ReleaseManifest>(read));
  EXPECT_EQ(std::get<ReleaseManifest>(read).sha256, sha256_of(bytes));
  EXPECT_EQ(manifest.err, "");

  const ToolRun missing = run_tool({"manifest", (dir / "no-such-folder").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
}

TEST_F(ReleaseToolTest, BadArgumentsShowTheUsageAndExitWithTwo) {
  const std::vector<std::string> cases[] = {
      {},
      {"frobnicate"},
      {"keygen"},
      {"keygen", (dir / "a").string(), (dir / "b").string()},
      {"keygen", ""},
      {"manifest"},
      {"manifest", "--all"},
      {"sign"},
      {"sign", (dir / "installer.exe").string()},
      {"sign", "--key"},
      {"sign", "--key", (dir / "release.key").string()},
      {"sign", "--key", (dir / "release.key").string(), "a.exe", "b.exe"},
      {"sign", "--key", "k1", "--key", "k2", "a.exe"},
      {"sign", "--force", "--key", (dir / "release.key").string(), "a.exe"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    std::string shown;
    for (const std::string& argument : arguments) {
      shown += "[" + argument + "] ";
    }
    const ToolRun run = run_tool(arguments);
    EXPECT_EQ(run.exit_code, 2) << shown;
    EXPECT_NE(run.err.find("Usage:"), std::string::npos) << shown << run.err;
  }
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "b"));

  const ToolRun help = run_tool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("halvenor-release sign --key KEYFILE FILE"), std::string::npos);
}

}  // namespace
}  // namespace halvenor::testing
