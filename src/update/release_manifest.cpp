/*
 * Turns a manifest body into a ReleaseManifest or a ManifestFault, and writes the same three
 * members back as JSON text; the reader judges shape only, so whether a version, file name or hash
 * is usable is left to its caller.
 */
#include "update/release_manifest.h"

#include "base/json_text.h"

namespace halvenor {
namespace {

std::optional<std::string> text_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

}  // namespace

std::variant<ReleaseManifest, ManifestFault> read_release_manifest(std::string_view body) {
  Result<Json> parsed = parse_json_text(body);
  // The flag is true for a parser failure alone, because HttpSource::latest_manifest logs the two
  // kinds of fault differently.
  if (!parsed) {
    return ManifestFault{true, parsed.error()};
  }
  const Json& value = parsed.value();
  if (!value.is_object()) {
    return ManifestFault{false, "not an object"};
  }
  ReleaseManifest manifest;
  manifest.empty = value.empty();
  manifest.version = text_member(value, "version");
  manifest.filename = text_member(value, "filename");
  manifest.sha256 = text_member(value, "sha256");
  return manifest;
}

std::string write_release_manifest(const std::string& version, const std::string& filename,
                                   const std::string& sha256) {
  Json manifest = Json::object();
  manifest["version"] = version;
  manifest["filename"] = filename;
  manifest["sha256"] = sha256;
  return to_json_text(manifest, JsonStyle::file()) + "\n";
}

}  // namespace halvenor
