#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvenor {

// The comparable form of a release's version: three numbers and a build key of decimal digits
// only (possibly empty), compared as text so that leading zeros count. An empty build key marks
// a release, a non-empty one a pre-release or build of that number.
struct VersionKey {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string build;

  friend bool operator==(const VersionKey&, const VersionKey&) = default;
};

// The update source that scans a folder (as a rule on a network share) for installers named
// after their version. Its version operations are shared with every update source, so that all
// of them parse and compare versions the same way.
class LocalNASSource {
 public:
  // "1.0.1-dev.20260808.1944" or "1.0.1.202608081944" as a key; anything it cannot read gives
  // the zero key, never a failure. A number too large for 64 bits counts as unreadable.
  static VersionKey _parse_version(std::string_view version_str);
  // The version in an installer's bare file name ("HalvenorAgent_Setup-1.0.2.exe"); nothing when
  // the name carries none.
  static std::optional<VersionKey> _extract_version(std::string_view filename);
  // "{major}.{minor}.{patch}", with "-{build}" when the build key is not empty.
  static std::string _format_version(const VersionKey& ver);
  // Whether `a` names a later release than `b`.
  static bool _is_newer(const VersionKey& a, const VersionKey& b);
};

}  // namespace halvenor
