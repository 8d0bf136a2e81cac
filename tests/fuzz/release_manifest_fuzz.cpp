// The release server's manifest, "latest.json", as any body of an answer: read or refused
// without a crash, with a one-line reason of bounded length; the members it reads survive being
// written into a manifest of the agent's own and read again.

#include <string>
#include <variant>

#include "base/text.h"
#include "fuzz_support.h"
#include "update/release_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  const std::string_view input = as_text(data, size);

  const std::variant<ReleaseManifest, ManifestFault> read = read_release_manifest(input);
  if (const auto* fault = std::get_if<ManifestFault>(&read)) {
    // An excerpt escapes every byte at most into four characters, and the cut note is short.
    require(fault->reason.size() <= 4 * LOG_EXCERPT_LIMIT + 64, "a reason is too long",
            fault->reason);
    require(fault->reason.find_first_of("\r\n") == std::string::npos, "a reason breaks the line",
            fault->reason);
    return 0;
  }
  const ReleaseManifest& manifest = std::get<ReleaseManifest>(read);
  require(!manifest.empty || (!manifest.version && !manifest.filename && !manifest.sha256),
          "an empty object has members", input);

  const std::string written = write_release_manifest(
      manifest.version.value_or(""), manifest.filename.value_or(""), manifest.sha256.value_or(""));
  const auto again = read_release_manifest(written);
  const auto* reread = std::get_if<ReleaseManifest>(&again);
  require(reread != nullptr, "a written manifest does not read back", written);
  require(reread->version == manifest.version.value_or("") &&
              reread->filename == manifest.filename.value_or("") &&
              reread->sha256 == manifest.sha256.value_or("") && !reread->empty,
          "a written manifest reads back differently", written);
  return 0;
}
