#pragma once

// The commands of halvenor-release, the tool that makes the release key pair, signs installers
// and writes the release server's manifest. Each reports what it did on `out`; a failure is a
// short text for standard error.

#include <filesystem>
#include <ostream>

#include "base/result.h"

namespace halvenor::release {

// The secret and public key files that `keygen` writes into its folder.
inline constexpr char SECRET_KEY_FILE[] = "release.key";
inline constexpr char PUBLIC_KEY_FILE[] = "release.pub";

// A new key pair in `folder` (created when missing): release.key readable by its owner only,
// release.pub beside it. An existing key file of either name is never overwritten.
Result<void> keygen(const std::filesystem::path& folder, std::ostream& out);

// `file`'s signature with the secret key in `key_file`, written to "{file}.sig".
Result<void> sign(const std::filesystem::path& key_file, const std::filesystem::path& file,
                  std::ostream& out);

// "latest.json" in `folder`, naming the newest installer there; a warning on `err` when that
// installer has no signature beside it.
Result<void> manifest(const std::filesystem::path& folder, std::ostream& out, std::ostream& err);

}  // namespace halvenor::release
