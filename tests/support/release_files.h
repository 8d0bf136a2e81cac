#pragma once

// Releases as a test publishes them: installers, their signatures made with a key pair created
// for the test, and the manifest, on the backend double standing in for a release server or in a
// folder standing in for a share.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/backend_double.h"
#include "support/temp_dir.h"
#include "update/release_manifest.h"
#include "update/release_signing.h"

namespace halvenor::testing {

// The installer suffix the folder scan accepts on this system.
#ifdef _WIN32
inline constexpr char kInstallerSuffix[] = ".exe";
#else
inline constexpr char kInstallerSuffix[] = ".deb";
#endif

inline std::string sha256_of(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex_digest();
}

inline ReleaseKeyPair new_release_keys() {
  Result<ReleaseKeyPair> made = make_release_key_pair();
  if (!made) {
    throw std::runtime_error("no key pair: " + made.error());
  }
  return made.value();
}

// The signature file's text for `bytes`, signed with `key`.
inline std::string signature_of(std::string_view bytes, const ReleaseSecretKey& key) {
  TempDir scratch;
  write_file(scratch / "signed", bytes);
  Result<std::string> signature = sign_release_file(scratch / "signed", key);
  if (!signature) {
    throw std::runtime_error("cannot sign: " + signature.error());
  }
  return signature.value();
}

// An answer of raw bytes, as a release server sends a file.
inline ScriptedAnswer file_answer(std::string bytes) {
  ScriptedAnswer answer;
  answer.body = std::move(bytes);
  answer.content_type = "application/octet-stream";
  return answer;
}

inline ScriptedAnswer status_answer(int status) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = "{}";
  return answer;
}

// Puts a release under `folder` ("/rel") on the double: the manifest, the installer and, when
// `signature` is not empty, the signature beside it.
inline void publish_release(BackendDouble& server, const std::string& folder,
                            const std::string& version, const std::string& filename,
                            const std::string& installer, const std::string& manifest_sha256,
                            const std::string& signature) {
  server.answer("GET", folder + "/latest.json",
                file_answer(write_release_manifest(version, filename, manifest_sha256)));
  server.answer("GET", folder + "/" + filename, file_answer(installer));
  if (!signature.empty()) {
    server.answer("GET", folder + "/" + filename + ".sig", file_answer(signature));
  }
}

}  // namespace halvenor::testing
