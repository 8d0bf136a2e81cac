#pragma once

// The release server's manifest, "latest.json": one JSON object naming the newest release, its
// installer's file name and the installer's SHA-256.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvenor {

// What the manifest says. A member that is missing, null or not text is nothing; other members
// are ignored.
struct ReleaseManifest {
  bool empty = false;  // an object without a single member
  std::optional<std::string> version;
  std::optional<std::string> filename;
  std::optional<std::string> sha256;
};

// Why a body is not a manifest: not JSON at all (`reason` says what the parser found, in a short
// excerpt), or JSON that is not an object.
struct ManifestFault {
  bool not_json = true;
  std::string reason;
};

// Reads a manifest body: bounded depth, any size the HTTP client let through.
std::variant<ReleaseManifest, ManifestFault> read_release_manifest(std::string_view body);

// The manifest that names one installer, in the agent's file form.
std::string write_release_manifest(const std::string& version, const std::string& filename,
                                   const std::string& sha256);

}  // namespace halvenor
