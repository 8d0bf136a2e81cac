#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/network_shares.h"
#include "platform/process.h"
#include "update/release_manifest.h"
#include "update/release_signing.h"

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

// The services an update source uses; the agent's come from its platform, tests give fakes.
struct UpdateServices {
  platform::HttpClient& http;
  platform::ProcessRunner& processes;
  platform::NetworkShares& shares;
  // The release key installers must be signed with; nothing in a build without one, and then
  // installers are taken unsigned.
  std::optional<ReleasePublicKey> release_key;
  // The most an installer download may bring; larger is a failed download.
  std::uint64_t max_download_bytes = DEFAULT_MAX_DOWNLOAD_BYTES;

  static constexpr std::uint64_t DEFAULT_MAX_DOWNLOAD_BYTES = HALVENOR_MAX_DOWNLOAD_BYTES;
};

// A newer installer: its version text and where it lies (a URL, or a file's full path).
struct UpdateCandidate {
  std::string version;
  std::string location;
};

// Why the last get_latest gave nothing.
enum class NoCandidate {
  unavailable,   // the source could not be read, or it is empty
  up_to_date,    // nothing newer than the version asked about
  no_installer,  // a newer version without an installer file
};

class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  // An installer newer than `current_version`, or nothing (the reason in last_outcome()). Never
  // fails; every failure is logged.
  virtual std::optional<UpdateCandidate> get_latest(const std::string& current_version) = 0;
  NoCandidate last_outcome() const { return last_outcome_; }

 protected:
  NoCandidate last_outcome_ = NoCandidate::unavailable;
};

// The update source that scans a folder (as a rule on a network share) for installers named
// after their version. Its version operations are shared with every update source, so that all
// of them parse and compare versions the same way.
class LocalNASSource : public UpdateSource {
 public:
  // Resolves a path on a mapped drive to its share (logged when it changes).
  LocalNASSource(std::string nas_dir, UpdateServices& services, std::string username = "",
                 std::string password = "");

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

  // A path on a mapped drive ("Y:\\tools") as the share's UNC path; any other path unchanged.
  static std::string _resolve_mapped_drive(const std::string& path, UpdateServices& services);
  // Connects a UNC folder's share: the session's own credentials first, the configured ones when
  // those do not reach the folder.
  void ensure_connected();
  // Whether `nas_dir` is an accessible folder; any failure is false.
  bool _dir_reachable() const;
  std::optional<UpdateCandidate> get_latest(const std::string& current_version) override;

  std::string nas_dir;
  std::string username;
  std::string password;

 private:
  UpdateServices& services_;
};

// The update source that reads "latest.json" from a release server over HTTP or HTTPS.
class HttpSource : public UpdateSource {
 public:
  // Every trailing "/" of `base_url` is removed.
  HttpSource(const std::string& base_url, UpdateServices& services, double timeout = 10);

  // The manifest, or nothing (logged) when it cannot be read or is not an object.
  std::optional<ReleaseManifest> latest_manifest();
  std::optional<UpdateCandidate> get_latest(const std::string& current_version) override;
  // Downloads `url` to `dest` with its SHA-256 checked against `expected_sha256` (either case;
  // empty never matches) and, when the services carry a release key, its signature ("{url}.sig")
  // checked against that key. True when a verified installer lies at `dest`; on false no file is
  // left there.
  bool download(const std::string& url, const std::filesystem::path& dest,
                const std::string& expected_sha256);

  static VersionKey _parse_version(std::string_view version_str) {
    return LocalNASSource::_parse_version(version_str);
  }
  static bool _is_newer(const VersionKey& a, const VersionKey& b) {
    return LocalNASSource::_is_newer(a, b);
  }

  std::string base_url;
  double timeout;

 private:
  // The body of a GET of `url` within the time-out; a status of 400 or above is a failure.
  Result<std::string> fetch(const std::string& url);

  UpdateServices& services_;
};

// The update source that `update_source` names: a release server for an "http://" or "https://"
// URL (exact letter case), the default release server when it is empty, else a folder ("nas://"
// in front of it removed). The choice is logged.
std::unique_ptr<UpdateSource> make_update_source(const std::string& update_source,
                                                 const std::string& nas_username,
                                                 const std::string& nas_password,
                                                 UpdateServices& services);

// Whether a path starts like "X:\": at least three characters, the second ":", the third "\".
bool is_drive_letter_path(std::string_view path);

// The file name accepted in a manifest: not empty, no separator of either kind, no ".." or ".",
// no drive prefix (":"), no control character. Anything else could put the download elsewhere.
bool is_plain_file_name(std::string_view name);

// The installer files a folder scan accepts on this system: "Halvenor_Setup-" or
// "HalvenorAgent_Setup-", then the version, then ".exe" on Windows and ".deb" on Linux, exact
// letter case.
bool is_installer_name(std::string_view name);

}  // namespace halvenor
