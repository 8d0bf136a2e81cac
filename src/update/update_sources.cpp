/*
 * Finds an installer newer than the running version, in a folder or on an HTTP server, and
 * downloads and checks one from the server. make_update_source picks the source from the
 * configured text; get_latest then returns a candidate, or nothing with the reason left in
 * last_outcome_. Both sources compare versions through _parse_version and _is_newer. The folder's
 * get_latest does not connect to a share by itself, so ensure_connected has to come first where a
 * login is needed. HttpSource::download returns true only after the size limit, the hash and, when
 * a release key is set, the signature have been checked.
 */
#include "update/update_sources.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <fstream>
#include <system_error>
#include <tuple>
#include <vector>

#include "base/logging.h"
#include "base/text.h"
#include "config/agent_rules.h"
#include "platform/files.h"

namespace halvenor {
namespace {

// The same list filters the folder's names and is cut out of a name before its version is read, so
// a prefix added here serves both.
constexpr std::string_view INSTALLER_PREFIXES[] = {"Halvenor_Setup-", "HalvenorAgent_Setup-"};
// The release's installer: the Windows setup program, or the Debian package on Linux.
#ifdef _WIN32
constexpr std::string_view INSTALLER_SUFFIX = ".exe";
#else
constexpr std::string_view INSTALLER_SUFFIX = ".deb";
#endif
// The file name suffix that a version in a name never includes, on either system.
constexpr std::string_view WINDOWS_INSTALLER_SUFFIX = ".exe";

// Built on first use, so it does not depend on the order in which static objects of other source
// files are set up.
const logging::Logger& tray_log() {
  static const logging::Logger logger("Tray");
  return logger;
}

// Texts of this module's log lines in their quoted form.
std::string quoted_text(std::string_view text) {
  return quoted_literal(text);
}

// The size of a file, or -1 when it is not there.
long long size_or_minus_one(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  return error ? -1 : static_cast<long long>(size);
}

// A missing file is no error here, and a real failure is dropped because the callers are already
// logging why the file has to go.
void remove_quietly(const std::filesystem::path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// substr stops at the end of the text, so an empty or one-character text gives false instead of an
// out-of-range read.
bool starts_with_two_backslashes(std::string_view text) {
  return text.substr(0, 2) == "\\\\";
}

// A drive path as the Part's drive-letter test sees it: "X:\..." with any first character.
bool has_drive_shape(std::string_view path) {
  // The size test has to come first, as it guards both index reads. The shortest match is "X:\";
  // "X:" alone and "X:/" are not matched.
  return path.size() >= 3 && path[1] == ':' && path[2] == '\\';
}

std::string key_text(const std::optional<VersionKey>& key) {
  if (!key) {
    return "None";
  }
  return "(" + std::to_string(key->major) + ", " + std::to_string(key->minor) + ", " +
         std::to_string(key->patch) + ", " + quoted_text(key->build) + ")";
}

// Plain field order, the empty build key the smallest: the folder scan's choice.
bool plainly_greater(const VersionKey& a, const VersionKey& b) {
  // Between 2.1.0 and 2.1.0 with build "45" this puts the build on top, whereas _is_newer puts the
  // plain release on top.
  return std::tie(a.major, a.minor, a.patch, a.build) >
         std::tie(b.major, b.minor, b.patch, b.build);
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// The pieces are views into the caller's text and must not outlive it.
std::vector<std::string_view> split_at_dots(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t dot = text.find('.');
    pieces.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) {
      return pieces;
    }
    text.remove_prefix(dot + 1);
  }
}

// A piece of a version number: decimal digits with blanks around them allowed.
std::optional<std::uint64_t> whole_number(std::string_view piece) {
  piece = trim(piece);
  if (piece.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const char* end = piece.data() + piece.size();
  // from_chars takes no plus or minus sign here and reports a number too large for 64 bits, and
  // stop must reach the end, so "12" is read while "+12" and "12a" give nothing.
  const auto [stop, error] = std::from_chars(piece.data(), end, value);
  if (error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

// Everything but the digits is dropped and the rest is joined: "b12-7" gives "127", and a label
// without digits, such as "beta", gives an empty text.
std::string digits_of(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    }
  }
  return digits;
}

// The number part (before the first "-") and the label (after it), if there is one.
std::pair<std::string_view, std::optional<std::string_view>> split_label(std::string_view text) {
  // Only the first dash splits: "2.1.0-4-5" gives "2.1.0" and "4-5". A dash at the very end gives
  // an empty label, not a missing one.
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    return {text, std::nullopt};
  }
  return {text.substr(0, dash), text.substr(dash + 1)};
}

// Major, minor and patch from the first three dotted pieces; nothing unless there are three
// readable ones.
std::optional<VersionKey> numbers_of(const std::vector<std::string_view>& pieces) {
  if (pieces.size() < 3) {
    return std::nullopt;
  }
  const auto major = whole_number(pieces[0]);
  const auto minor = whole_number(pieces[1]);
  const auto patch = whole_number(pieces[2]);
  if (!major || !minor || !patch) {
    return std::nullopt;
  }
  return VersionKey{*major, *minor, *patch, ""};
}

// `what` must not be empty: it would be found at the same place again and again, and the loop
// would not end. The search goes on from the place of the last removal, without starting over.
void remove_every(std::string& text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.erase(at, what.size());
  }
}

}  // namespace

VersionKey LocalNASSource::_parse_version(std::string_view version_str) {
  const auto [number_part, label] = split_label(version_str);
  const std::vector<std::string_view> pieces = split_at_dots(number_part);
  std::optional<VersionKey> key = numbers_of(pieces);
  if (!key) {
    return VersionKey{};
  }
  // A fourth dotted piece wins over the label; further pieces are ignored.
  if (pieces.size() >= 4) {
    key->build = digits_of(pieces[3]);
  } else if (label) {
    key->build = digits_of(*label);
  }
  return *key;
}

// "Halvenor_Setup-2.1.0-45.exe" is cut down to "2.1.0-45" and read as 2, 1, 0 with build "45". The
// prefixes have to go before split_label runs, because each holds a dash that would be taken for
// the start of the label.
std::optional<VersionKey> LocalNASSource::_extract_version(std::string_view filename) {
  std::string rest(filename);
  for (const std::string_view prefix : INSTALLER_PREFIXES) {
    remove_every(rest, prefix);
  }
  remove_every(rest, WINDOWS_INSTALLER_SUFFIX);
  if (INSTALLER_SUFFIX != WINDOWS_INSTALLER_SUFFIX) {
    remove_every(rest, INSTALLER_SUFFIX);
  }
  const auto [number_part, label] = split_label(rest);
  // Unlike a version text, a fourth dotted piece of a file name is not a build key.
  std::optional<VersionKey> key = numbers_of(split_at_dots(number_part));
  if (key && label) {
    key->build = digits_of(*label);
  }
  return key;
}

// Gives a text that _parse_version reads back as the same key. Only the label's digits survive: a
// file labelled "rc45" is reported as "2.1.0-45".
std::string LocalNASSource::_format_version(const VersionKey& ver) {
  std::string text =
      std::to_string(ver.major) + "." + std::to_string(ver.minor) + "." + std::to_string(ver.patch);
  if (!ver.build.empty()) {
    text += "-" + ver.build;
  }
  return text;
}

// A strict order: equal keys give false both ways, so the running version is not offered again.
// For one number, 2.1.0 is newer than 2.1.0-46, which is newer than 2.1.0-45.
bool LocalNASSource::_is_newer(const VersionKey& a, const VersionKey& b) {
  if (a.major != b.major) {
    return a.major > b.major;
  }
  if (a.minor != b.minor) {
    return a.minor > b.minor;
  }
  if (a.patch != b.patch) {
    return a.patch > b.patch;
  }
  // A release is newer than every pre-release or build of its own number.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty();
  }
  // Text order, a key that extends the other being the greater: keys of one length compare as
  // numbers, so date-and-time labels compare in time order.
  return a.build > b.build;
}

// Holds a name to a single path element: separators, the colon of a drive and the two dot names
// are refused, so a name that passes does not lead out of the folder it is joined to.
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  for (const char c : name) {
    // Where char is signed, the bytes of a non-ASCII UTF-8 letter are negative and would count as
    // control characters below 0x20; the cast keeps such names allowed.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7F) {
      return false;
    }
  }
  return true;
}

// Both tests are case-sensitive, and the suffix is the one of the system this is built for. The
// version is not looked at, so a name with an unreadable one still passes and is dealt with in
// get_latest.
bool is_installer_name(std::string_view name) {
  if (!name.ends_with(INSTALLER_SUFFIX)) {
    return false;
  }
  for (const std::string_view prefix : INSTALLER_PREFIXES) {
    if (name.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

// ----- the folder source -----

LocalNASSource::LocalNASSource(std::string given_dir, UpdateServices& services,
                               std::string username_, std::string password_)
    : username(std::move(username_)), password(std::move(password_)), services_(services) {
  // A drive mapping belongs to a Windows logon session, so a letter may mean nothing to a process
  // in another session, while the share's own path does. Resolving may start PowerShell, so
  // constructing a source from a drive path can take a while.
  nas_dir = _resolve_mapped_drive(given_dir, services_);
  if (nas_dir != given_dir) {
    tray_log().info("[update] update source mapped drive resolved: " + quoted_text(given_dir) +
                    " -> " + quoted_text(nas_dir));
  }
}

std::string LocalNASSource::_resolve_mapped_drive(const std::string& path,
                                                  UpdateServices& services) {
  if (!has_drive_shape(path)) {
    return path;
  }
  // Only a drive letter reaches the PowerShell command line and the registry: any other first
  // character keeps the path as it is, so that no text from the configuration is run.
  const char first = path[0];
  const bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
  if (!letter) {
    return path;
  }
  const char upper = static_cast<char>(first >= 'a' ? first - 'a' + 'A' : first);
  const std::string drive = std::string(1, upper) + ":";
  const std::string rest = path.substr(2);

  const std::string query =
      "(Get-CimInstance Win32_NetworkConnection -Filter \"LocalName='" + drive + "'\").RemoteName";
  Result<platform::ProcessOutput> answer =
      services.processes.run("powershell", {"-NoProfile", "-Command", query}, 8.0);
  // A run that succeeds without naming a share, for instance with no output at all, is no final
  // answer: like a failed run, it is logged and leads on to the registry.
  if (answer) {
    const std::string remote(trim(answer.value().standard_output));
    if (starts_with_two_backslashes(remote)) {
      return remote + rest;
    }
    tray_log().warning("[update] no network mapping for " + quoted_text(drive) +
                       " (remote=" + quoted_text(remote) + "), keeping original");
  } else {
    tray_log().warning("[update] resolve mapped drive " + quoted_text(drive) +
                       " failed: " + answer.error());
  }

  // Reached only when PowerShell gave no share path. A registry answer that does not start with
  // two backslashes is passed over without a log line, and the original path is returned.
  Result<std::string> registered = services.shares.mapped_drive_remote_path(upper);
  if (!registered) {
    tray_log().warning("[update] registry lookup for " + quoted_text(drive) +
                       " failed: " + registered.error());
  } else if (starts_with_two_backslashes(registered.value())) {
    tray_log().info("[update] mapped drive " + quoted_text(drive) +
                    " resolved via registry: " + quoted_text(registered.value()));
    return registered.value() + rest;
  }
  return path;
}

// Applies to share paths alone; a local folder needs no login. Nothing is returned, as get_latest
// tests the folder again and reports it as unavailable when neither attempt helped.
void LocalNASSource::ensure_connected() {
  if (!starts_with_two_backslashes(nas_dir)) {
    return;
  }
  // The session's own credentials first: a share the child's logon already reaches needs no
  // stored password. What the attempt answers is not examined; whether the folder can then be
  // reached is.
  Result<void> own = services_.shares.connect(nas_dir, std::nullopt);
  if (!own) {
    tray_log().debug("[update] connecting " + quoted_text(nas_dir) +
                     " with the session's credentials: " + own.error());
  }
  // The folder is tested last because that may go over the network, and the answer matters only
  // when both a user name and a password are there to try.
  if (username.empty() || password.empty() || _dir_reachable()) {
    return;
  }
  tray_log().info("[update] cached creds did not grant access to " + quoted_text(nas_dir) +
                  ", retrying with configured NAS credentials");
  Result<void> configured =
      services_.shares.connect(nas_dir, platform::ShareLogin{username, password});
  if (!configured) {
    tray_log().warning("[update] ensure_connected failed for " + quoted_text(nas_dir) + ": " +
                       configured.error());
  }
}

bool LocalNASSource::_dir_reachable() const {
  std::error_code error;
  // The error_code form turns an unreachable server into false where the other form would throw.
  return std::filesystem::is_directory(path_from_utf8(nas_dir), error) && !error;
}

// last_outcome_ explains an empty result only. It starts as unavailable and turns to up_to_date
// once the folder has been listed, so it still says up_to_date when a candidate is returned.
std::optional<UpdateCandidate> LocalNASSource::get_latest(const std::string& current_version) {
  last_outcome_ = NoCandidate::unavailable;
  try {
    if (!_dir_reachable()) {
      tray_log().warning("[update] update source dir NOT ACCESSIBLE from agent process: " +
                         quoted_text(nas_dir));
      return std::nullopt;
    }
    std::vector<std::string> names;
    // Opening the folder or stepping to the next entry can throw, for example when the share drops
    // out. The handler below then returns nothing with the outcome still unavailable, and a
    // half-read list is not used.
    for (const auto& entry : std::filesystem::directory_iterator(path_from_utf8(nas_dir))) {
      std::string name = path_to_utf8(entry.path().filename());
      if (is_installer_name(name)) {
        names.push_back(std::move(name));
      }
    }
    std::string listed;
    for (const std::string& name : names) {
      listed += (listed.empty() ? "" : ", ") + quoted_text(name);
    }
    tray_log().debug("[update] scanning " + quoted_text(nas_dir) + " found " +
                     std::to_string(names.size()) + " installer(s): [" + listed + "]");
    last_outcome_ = NoCandidate::up_to_date;
    if (names.empty()) {
      tray_log().warning("[update] no installer files in " + quoted_text(nas_dir));
      return std::nullopt;
    }

    // Points into names, which must not change from here on. Names without a readable version rank
    // as the default key, and since only a strictly greater key replaces the choice, the first one
    // listed wins a tie.
    const std::string* chosen = &names.front();
    VersionKey chosen_order = _extract_version(names.front()).value_or(VersionKey{});
    for (const std::string& name : names) {
      const VersionKey order = _extract_version(name).value_or(VersionKey{});
      if (plainly_greater(order, chosen_order)) {
        chosen = &name;
        chosen_order = order;
      }
    }
    // Read again without the default key: if the chosen name has no readable version, key is
    // nothing and newer is false, whatever the local version is.
    const std::optional<VersionKey> key = _extract_version(*chosen);
    const VersionKey local = _parse_version(current_version);
    const bool newer = key && _is_newer(*key, local);
    tray_log().info("[update] candidate latest=" + quoted_text(*chosen) +
                    " parsed=" + key_text(key) + " local_version=" + quoted_text(current_version) +
                    " parsed=" + key_text(local) + " is_newer=" + (newer ? "True" : "False"));
    if (!newer) {
      tray_log().info("[update] result: ALREADY UP TO DATE (local " + quoted_text(current_version) +
                      ")");
      return std::nullopt;
    }
    // key is set here because newer requires it. The text is rebuilt from the key, so it can
    // differ from the spelling in the file name.
    const std::string version = _format_version(*key);
    tray_log().info("[update] result: FOUND NEWER " + quoted_text(version) + " (" +
                    quoted_text(*chosen) + ")");
    // On Windows the separator is a wide character, hence the cast for this UTF-8 text. It is
    // added only when nas_dir does not already end in it, as the root of a drive does.
    constexpr char separator = static_cast<char>(std::filesystem::path::preferred_separator);
    std::string location = nas_dir;
    if (!location.empty() && location.back() != separator) {
      location += separator;
    }
    return UpdateCandidate{version, location + *chosen};
  } catch (const std::exception& failure) {
    tray_log().warning(std::string("Update scan failed: ") + failure.what());
    return std::nullopt;
  }
}

// ----- the release server -----

HttpSource::HttpSource(const std::string& given_url, UpdateServices& services, double timeout_)
    : base_url(given_url), timeout(timeout_), services_(services) {
  // Paths are appended with a slash of their own, so the slashes at the end are removed to avoid a
  // double one.
  while (!base_url.empty() && base_url.back() == '/') {
    base_url.pop_back();
  }
}

// Serves the manifest and the signature file. A status of 400 or more is turned into a failure, so
// the text of an error page is not mistaken for either of them.
Result<std::string> HttpSource::fetch(const std::string& url) {
  platform::HttpRequest request;
  request.url = url;
  request.timeout_seconds = timeout;
  Result<platform::HttpResponse> answer = services_.http.send(request);
  if (!answer) {
    return Result<std::string>::failure(answer.error());
  }
  if (answer.value().status >= 400) {
    return Result<std::string>::failure("HTTP status " + std::to_string(answer.value().status));
  }
  return Result<std::string>::success(std::move(answer).value().body);
}

// A failed fetch and a body that is not JSON share the last warning, while JSON of another kind
// has its own. A manifest with members missing is still returned, and get_latest decides what it
// needs.
std::optional<ReleaseManifest> HttpSource::latest_manifest() {
  Result<std::string> body = fetch(base_url + "/latest.json");
  std::string failure;
  if (!body) {
    failure = body.error();
  } else {
    auto read = read_release_manifest(body.value());
    if (auto* manifest = std::get_if<ReleaseManifest>(&read)) {
      return *manifest;
    }
    const auto& fault = std::get<ManifestFault>(read);
    if (!fault.not_json) {
      tray_log().warning("[update] latest.json is not an object");
      return std::nullopt;
    }
    failure = fault.reason;
  }
  tray_log().warning("[update] HTTP manifest fetch failed for " + quoted_text(base_url) + ": " +
                     failure);
  return std::nullopt;
}

std::optional<UpdateCandidate> HttpSource::get_latest(const std::string& current_version) {
  last_outcome_ = NoCandidate::unavailable;
  const std::optional<ReleaseManifest> manifest = latest_manifest();
  // An empty object says nothing about releases, so it counts as an unavailable source and not as
  // being up to date.
  if (!manifest || manifest->empty) {
    tray_log().warning("[update] no HTTP manifest (source unavailable): " + quoted_text(base_url));
    return std::nullopt;
  }
  // A missing version becomes an empty text, which _parse_version turns into the default key, just
  // as it does an unreadable version.
  const std::string version = manifest->version.value_or("");
  if (!_is_newer(_parse_version(version), _parse_version(current_version))) {
    last_outcome_ = NoCandidate::up_to_date;
    tray_log().info("[update] HTTP result: ALREADY UP TO DATE (local " +
                    quoted_text(current_version) + ")");
    return std::nullopt;
  }
  // Tested only after the version has proved newer, so no_installer means that a newer release is
  // announced without a file; a manifest for the current version reports up_to_date with or
  // without one.
  if (!manifest->filename || manifest->filename->empty()) {
    last_outcome_ = NoCandidate::no_installer;
    tray_log().warning("[update] latest.json missing filename");
    return std::nullopt;
  }
  const std::string url = base_url + "/" + *manifest->filename;
  tray_log().info("[update] HTTP result: FOUND NEWER " + quoted_text(version) + " (" +
                  quoted_text(url) + ")");
  // The version is the server's own text, not one rebuilt from a key. The manifest's hash is not
  // passed along here; download takes it as an argument.
  return UpdateCandidate{version, url};
}

namespace {

// The body of an installer download, written to its file and hashed piece by piece.
class DownloadSink {
 public:
  // trunc empties a file already at dest. A failed open does not throw, so opened() has to be
  // asked before anything is taken.
  DownloadSink(const std::filesystem::path& dest, std::uint64_t max_bytes)
      : file_(dest, std::ios::binary | std::ios::trunc), max_bytes_(max_bytes) {}

  bool opened() const { return file_.is_open(); }
  const std::string& failure() const { return failure_; }

  // Sets failure_ before each return of false, which lets download tell a refusal by the sink from
  // a failed transfer.
  bool take(std::string_view chunk) {
    constexpr std::size_t kPiece = 65536;
    while (!chunk.empty()) {
      const std::string_view piece = chunk.substr(0, kPiece);
      chunk.remove_prefix(piece.size());
      received_ += piece.size();
      // Counted before writing, so the file never grows past the limit, and a size equal to the
      // limit is accepted. With a limit of 100000, a chunk of 150000 bytes has its first 65536
      // written; the next piece brings the count to 131072 and is refused.
      if (received_ > max_bytes_) {
        failure_ = "the installer is larger than " +
                   platform::byte_bound_text(static_cast<std::size_t>(max_bytes_));
        return false;
      }
      file_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      if (!file_) {
        failure_ = "cannot write the installer file";
        return false;
      }
      // Hashed only after the write was accepted, so the digest covers the same bytes, in the same
      // order, as were given to the file.
      digest_.update(piece);
    }
    return true;
  }

  // The stream still holds buffered bytes, so a full disk may show only here. The result has to be
  // checked before the digest is taken to describe the file.
  bool close() {
    file_.close();
    return !file_.fail();
  }
  std::string hex_digest() { return digest_.hex_digest(); }

 private:
  std::ofstream file_;
  std::uint64_t max_bytes_;
  std::uint64_t received_ = 0;
  Sha256 digest_;
  std::string failure_;
};

}  // namespace

// Works in a fixed order: receive and hash, compare the hash, then check the signature against the
// finished file. Each failure logs its reason, tries to remove dest and returns false.
bool HttpSource::download(const std::string& url, const std::filesystem::path& dest,
                          const std::string& expected_sha256) {
  const auto failed = [&](const std::string& error) {
    tray_log().warning("[update] HTTP download failed for " + quoted_text(url) + ": " + error);
    remove_quietly(dest);
    return false;
  };
  std::string digest;
  {
    DownloadSink sink(dest, services_.max_download_bytes);
    if (!sink.opened()) {
      return failed("cannot create " + path_to_utf8(dest));
    }
    platform::HttpRequest request;
    request.url = url;
    request.timeout_seconds = timeout;
    Result<platform::HttpResponse> answer =
        services_.http.download(request, [&](std::string_view chunk) { return sink.take(chunk); });
    if (!answer) {
      // Closed before failed() removes the file, since Windows does not delete a file that this
      // stream still holds open.
      sink.close();
      // The sink's reason goes first: when take refused a piece, that is the cause, and the
      // client's error is only what followed from it.
      return failed(sink.failure().empty() ? answer.error() : sink.failure());
    }
    // An error status still arrives as an answer, so the file may hold the server's error page and
    // is removed.
    if (answer.value().status >= 400) {
      sink.close();
      return failed("HTTP status " + std::to_string(answer.value().status));
    }
    if (!sink.close()) {
      return failed("cannot write the installer file");
    }
    digest = sink.hex_digest();
  }

  // The digest is in lower case, so the expected hash is lowered before comparing and may be given
  // in either case. An empty one is refused, which means an installer without a published hash is
  // not accepted.
  if (expected_sha256.empty() || to_lower_ascii(expected_sha256) != digest) {
    tray_log().warning("[update] sha256 mismatch for " + quoted_text(url) +
                       " (expected=" + log_excerpt(expected_sha256) + " got=" + digest + ")");
    remove_quietly(dest);
    return false;
  }

  // Runs only when a release key is set. The file is read again from disk, so the sink must be
  // closed by now, and a signature that cannot be fetched fails the download just as a wrong one
  // does.
  if (services_.release_key) {
    Result<std::string> signature = fetch(url + ".sig");
    std::string failure;
    if (!signature) {
      failure = "no signature: " + signature.error();
    } else if (Result<void> verified =
                   verify_release_file(dest, signature.value(), *services_.release_key);
               !verified) {
      failure = verified.error();
    }
    if (!failure.empty()) {
      tray_log().warning("[update] signature check failed for " + quoted_text(url) + ": " +
                         failure);
      remove_quietly(dest);
      return false;
    }
  }

  tray_log().info("[update] download complete: " + path_to_utf8(dest) + " (" +
                  std::to_string(size_or_minus_one(dest)) + " bytes)");
  return true;
}

// ----- choosing the source -----

std::unique_ptr<UpdateSource> make_update_source(const std::string& update_source,
                                                 const std::string& nas_username,
                                                 const std::string& nas_password,
                                                 UpdateServices& services) {
  // The prefixes are matched in lower case only, and a text that matches neither goes on to be
  // read as a folder path. The user name and password are not used for a server.
  if (update_source.starts_with("http://") || update_source.starts_with("https://")) {
    tray_log().info("[update] HTTP update source: " + quoted_text(update_source));
    return std::make_unique<HttpSource>(update_source, services);
  }
  if (update_source.empty()) {
    tray_log().info("[update] no update_source configured; defaulting to " +
                    quoted_text(DEFAULT_HTTP_UPDATE_URL));
    return std::make_unique<HttpSource>(std::string(DEFAULT_HTTP_UPDATE_URL), services);
  }
  const std::string path =
      update_source.starts_with("nas://") ? update_source.substr(6) : update_source;
  // The line tells whether a user name is set, but gives neither the name nor the password.
  tray_log().info("[update] update_source config=" + quoted_text(update_source) +
                  " resolved path=" + quoted_text(path) +
                  " nas_user_configured=" + (nas_username.empty() ? "False" : "True"));
  return std::make_unique<LocalNASSource>(path, services, nas_username, nas_password);
}

// Looks at the shape alone, so "1:\x" passes too; _resolve_mapped_drive makes its own test for a
// letter.
bool is_drive_letter_path(std::string_view path) {
  return has_drive_shape(path);
}

}  // namespace halvenor
