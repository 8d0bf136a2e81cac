// The update sources: the release server (a backend double on loopback serving a manifest,
// installers and signatures) and the folder source (temporary folders), with the choice between
// them from the configuration.

#include "update/update_sources.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "config/agent_rules.h"
#include "support/backend_double.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/release_files.h"
#include "support/temp_dir.h"

namespace halvenor {
namespace {

namespace fs = std::filesystem;
using testing::BackendDouble;
using testing::FakePlatform;
using testing::file_answer;
using testing::kInstallerSuffix;
using testing::LogCapture;
using testing::publish_release;
using testing::ScriptedAnswer;
using testing::sha256_of;
using testing::signature_of;
using testing::status_answer;
using testing::TempDir;

// Each test builds a source from services(), calls it directly and reads the result, the files in
// dir and the captured log. No tray and no dialogs take part, so the outcomes can be told apart
// more finely than by the texts a user sees.
class UpdateSourcesTest : public ::testing::Test {
 protected:
  // The result is tied to this fixture's fakes, so what a test scripts on platform is what the
  // source meets. Tests keep it in a local declared before the source, which makes it outlive the
  // source. Passing no key gives a source that cannot check signatures.
  UpdateServices services(std::optional<ReleasePublicKey> key) {
    return UpdateServices{*platform.http, platform.processes, platform.shares, key};
  }

  FakePlatform platform;
  LogCapture log;
  TempDir dir;
  ReleaseKeyPair keys = testing::new_release_keys();
};

// ----- choosing the source -----

struct SourceChoiceCase {
  const char* name;
  std::string update_source;
  std::string username;
  // Selects which of the two concrete source types the factory must return.
  bool http;
  std::string where;  // the base URL or the folder
  // The whole line, which must appear exactly once.
  std::string logged;
};

class SourceChoiceTest : public UpdateSourcesTest,
                         public ::testing::WithParamInterface<SourceChoiceCase> {};

// The factory returns the base type, so the test casts down to see which source was made and with
// what values. No request is sent and no folder is read by the test itself.
TEST_P(SourceChoiceTest, ConfigurationNamesTheSource) {
  const SourceChoiceCase& c = GetParam();
  UpdateServices used = services(std::nullopt);
  std::unique_ptr<UpdateSource> source =
      make_update_source(c.update_source, c.username, "pw", used);
  if (c.http) {
    // The cast gives null if the other type was made, and the assertion below then ends the test
    // before the pointer is used.
    auto* http = dynamic_cast<HttpSource*>(source.get());
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->base_url, c.where);
    // The timeout a source gets when none is passed; the stalled download test passes its own.
    EXPECT_EQ(http->timeout, 10);
  } else {
    auto* folder = dynamic_cast<LocalNASSource*>(source.get());
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->nas_dir, c.where);
    // The user name and password must reach the source unchanged, since it needs them later to
    // connect a share.
    EXPECT_EQ(folder->username, c.username);
    EXPECT_EQ(folder->password, "pw");
  }
  EXPECT_EQ(log.count(c.logged), 1) << ::testing::PrintToString(log.lines());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SourceChoiceTest,
    ::testing::Values(
        SourceChoiceCase{"Https", "https://rel.example/a/", "", true, "https://rel.example/a",
                         "[update] HTTP update source: 'https://rel.example/a/'"},
        SourceChoiceCase{"Http", "http://10.0.0.2:8000", "", true, "http://10.0.0.2:8000",
                         "[update] HTTP update source: 'http://10.0.0.2:8000'"},
        SourceChoiceCase{"Empty", "", "", true, std::string(DEFAULT_HTTP_UPDATE_URL),
                         "[update] no update_source configured; defaulting to '" +
                             std::string(DEFAULT_HTTP_UPDATE_URL) + "'"},
        // The scheme test is exact: capitals make it a folder path.
        SourceChoiceCase{"CapitalScheme", "HTTPS://rel.example", "", false, "HTTPS://rel.example",
                         "[update] update_source config='HTTPS://rel.example' resolved "
                         "path='HTTPS://rel.example' nas_user_configured=False"},
        SourceChoiceCase{"NasUnc", "nas://\\\\nas\\tools", "kid", false, "\\\\nas\\tools",
                         "[update] update_source config='nas://\\\\\\\\nas\\\\tools' resolved "
                         "path='\\\\\\\\nas\\\\tools' nas_user_configured=True"},
        SourceChoiceCase{"PlainFolder", "/srv/updates", "", false, "/srv/updates",
                         "[update] update_source config='/srv/updates' resolved "
                         "path='/srv/updates' nas_user_configured=False"}),
    [](const auto& row) { return std::string(row.param.name); });

// Only the second and third characters decide. "1:\x" therefore counts as a drive path although 1
// is no letter, while "Y:/tools" does not. Looking up a mapped drive is stricter about the first
// character, as its own table shows.
TEST(DriveLetterPathTest, NeedsColonThenBackslash) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Y:\\tools", true}, {"c:\\", true},        {"1:\\x", true}, {"Y:", false},
      {"Y:/tools", false}, {"\\\\nas\\x", false}, {"", false},     {"/srv/x", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(is_drive_letter_path(path), expected) << path;
  }
}

// ----- the release server -----

struct ManifestCase {
  const char* name;
  // A complete answer and not just a body, so that a row can also script an error status.
  ScriptedAnswer manifest;
  std::string local_version;
  // Empty when no update is expected; has_value() then also selects which half of the test runs.
  std::optional<std::string> version;  // of the candidate, when there is one
  // Compared only when there is no candidate. In a row that expects one, the value has no effect.
  NoCandidate outcome;
  std::string logged;  // a fragment of the line that tells the outcome
};

class ManifestOutcomeTest : public UpdateSourcesTest,
                            public ::testing::WithParamInterface<ManifestCase> {};

// "No candidate" has several causes, and callers need to know which one it was. The test reads the
// cause from last_outcome() after get_latest() has returned nothing.
TEST_P(ManifestOutcomeTest, TellsTheOutcomesApart) {
  const ManifestCase& c = GetParam();
  BackendDouble server;
  server.answer("GET", "/rel/latest.json", c.manifest);
  UpdateServices used = services(keys.public_key);
  HttpSource source(server.url() + "/rel", used);

  const std::optional<UpdateCandidate> candidate = source.get_latest(c.local_version);

  // Both sides must agree before either is read: once this holds, a present candidate means that
  // *c.version is present too.
  ASSERT_EQ(candidate.has_value(), c.version.has_value());
  if (candidate) {
    EXPECT_EQ(candidate->version, *c.version);
    // The location is the base URL, a slash and the manifest's file name. The manifest itself
    // carries no URL.
    EXPECT_EQ(candidate->location, server.url() + "/rel/Halvenor_Setup-1.0.2.exe");
  } else {
    EXPECT_EQ(source.last_outcome(), c.outcome);
  }
  EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.lines());
  // Exactly one request, in the failing rows as well: a bad answer is not asked for again.
  EXPECT_EQ(server.requests_to("/rel/latest.json").size(), 1U);
}

ScriptedAnswer manifest_answer(std::string body) {
  return file_answer(std::move(body));
}

// A missing, null or empty file name ends the same way, as no_installer. A version that is a
// number and not text is not an error: it counts as not newer, so the result is up_to_date. An
// empty object and an array both leave the source unavailable, each with its own log line.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestOutcomeTest,
    ::testing::Values(
        ManifestCase{
            "Newer",
            manifest_answer(
                R"({"version": "1.0.2-dev.20260809.2053", "filename": "Halvenor_Setup-1.0.2.exe", "sha256": "ab"})"),
            "1.0.1", "1.0.2-dev.20260809.2053", NoCandidate::unavailable,
            "[update] HTTP result: FOUND NEWER '1.0.2-dev.20260809.2053' ("},
        ManifestCase{"SameVersion", manifest_answer(R"({"version": "1.0.1", "filename": "x.exe"})"),
                     "1.0.1", std::nullopt, NoCandidate::up_to_date,
                     "[update] HTTP result: ALREADY UP TO DATE (local '1.0.1')"},
        // Not newer comes before the file name test.
        ManifestCase{"OlderWithoutFilename", manifest_answer(R"({"version": "1.0.0"})"), "1.0.1",
                     std::nullopt, NoCandidate::up_to_date, "ALREADY UP TO DATE"},
        ManifestCase{"NewerWithoutFilename", manifest_answer(R"({"version": "1.0.2"})"), "1.0.1",
                     std::nullopt, NoCandidate::no_installer,
                     "[update] latest.json missing filename"},
        ManifestCase{"NewerWithNullFilename",
                     manifest_answer(R"({"version": "1.0.2", "filename": null})"), "1.0.1",
                     std::nullopt, NoCandidate::no_installer, "latest.json missing filename"},
        ManifestCase{"NewerWithEmptyFilename",
                     manifest_answer(R"({"version": "1.0.2", "filename": ""})"), "1.0.1",
                     std::nullopt, NoCandidate::no_installer, "latest.json missing filename"},
        ManifestCase{"EmptyObject", manifest_answer("{}"), "1.0.1", std::nullopt,
                     NoCandidate::unavailable, "[update] no HTTP manifest (source unavailable): '"},
        ManifestCase{"NotJson", manifest_answer("<html>"), "1.0.1", std::nullopt,
                     NoCandidate::unavailable, "[update] HTTP manifest fetch failed for '"},
        ManifestCase{"NotAnObject", manifest_answer("[1, 2]"), "1.0.1", std::nullopt,
                     NoCandidate::unavailable, "[update] latest.json is not an object"},
        ManifestCase{"NotFound", status_answer(404), "1.0.1", std::nullopt,
                     NoCandidate::unavailable, "HTTP status 404"},
        ManifestCase{"VersionNotText", manifest_answer(R"({"version": 2, "filename": "x.exe"})"),
                     "1.0.1", std::nullopt, NoCandidate::up_to_date, "ALREADY UP TO DATE"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(UpdateSourcesTest, UnreachableServerIsAnUnavailableSource) {
  BackendDouble server;
  // Read before the double goes down, so that the address is real but nobody listens there any
  // more.
  const std::string url = server.url();
  server.go_down();
  UpdateServices used = services(keys.public_key);
  HttpSource source(url + "/rel", used);

  EXPECT_FALSE(source.get_latest("1.0.1"));
  EXPECT_EQ(source.last_outcome(), NoCandidate::unavailable);
  // Two lines are expected: the first gives the reason of the failed fetch, the second the
  // conclusion drawn from it.
  EXPECT_TRUE(log.contains("[update] HTTP manifest fetch failed for '" + url + "/rel': "));
  EXPECT_TRUE(log.contains("[update] no HTTP manifest (source unavailable): '" + url + "/rel'"));
}

TEST_F(UpdateSourcesTest, TrailingSlashesOfTheBaseUrlAreAllRemoved) {
  BackendDouble server;
  // Checksum and signature can stay empty because only the manifest is read here; nothing is
  // downloaded.
  publish_release(server, "/rel", "1.0.2", "Halvenor_Setup-1.0.2.exe", "x", "", "");
  UpdateServices used = services(keys.public_key);
  HttpSource source(server.url() + "/rel///", used);

  EXPECT_EQ(source.base_url, server.url() + "/rel");
  const std::optional<UpdateCandidate> candidate = source.get_latest("1.0.1");
  ASSERT_TRUE(candidate);
  // With a slash left over, this would read "/rel//Halvenor_Setup-1.0.2.exe", and the manifest
  // would have been asked for under a path the double has no answer for.
  EXPECT_EQ(candidate->location, server.url() + "/rel/Halvenor_Setup-1.0.2.exe");
  EXPECT_EQ(server.requests_to("/rel/latest.json").size(), 1U);
}

// What a download finds at the release server, and whether a verified file is left.
struct DownloadCase {
  const char* name;
  std::string checksum;   // "good", "upper", "empty", "wrong"
  std::string signature;  // "good", "missing", "garbage", "other key", "truncated"
  // The bound is inclusive: 4000 lets the 4000 bytes through, 3999 does not.
  std::size_t limit;      // the size bound; the installer has 4000 bytes
  bool accepted;
  // A fragment that names the check that decided, so a row cannot pass because a different check
  // refused the file.
  std::string logged;
};

class DownloadTest : public UpdateSourcesTest,
                     public ::testing::WithParamInterface<DownloadCase> {};

// Each row spoils at most one thing and leaves the rest good. A download counts as accepted only
// when the size, the checksum and the signature all hold, and a refused one must leave nothing at
// the destination.
TEST_P(DownloadTest, OnlyAVerifiedInstallerStays) {
  const DownloadCase& c = GetParam();
  const std::string installer = testing::noise_bytes(4000);
  const std::string digest = sha256_of(installer);
  std::string checksum = digest;
  if (c.checksum == "upper") {
    // Makes the hexadecimal letters capitals and leaves the digits alone. The value is the same,
    // so the download must be accepted: the comparison ignores case.
    std::transform(checksum.begin(), checksum.end(), checksum.begin(),
                   [](char ch) { return static_cast<char>(std::toupper(ch)); });
  } else if (c.checksum == "empty") {
    // An empty checksum is a mismatch and does not mean "nothing to check".
    checksum = "";
  } else if (c.checksum == "wrong") {
    checksum = sha256_of("another installer");
  }
  std::string signature;
  if (c.signature == "good") {
    signature = signature_of(installer, keys.secret_key);
  } else if (c.signature == "garbage") {
    // Text that is no signature at all, as a server might send in place of the file.
    signature = "not a signature\n";
  } else if (c.signature == "other key") {
    signature = signature_of(installer, testing::new_release_keys().secret_key);
  } else if (c.signature == "truncated") {
    // Keeps the first 64 characters of a good signature, so what is there is genuine but
    // incomplete.
    signature = signature_of(installer, keys.secret_key).substr(0, 64);
  }
  BackendDouble server;
  publish_release(server, "/rel", "1.0.2", "Halvenor_Setup-1.0.2.exe", installer, checksum,
                  signature);
  UpdateServices used = services(keys.public_key);
  // Lowers or raises the bound for this row; it is set before the source is built from the
  // services.
  used.max_download_bytes = c.limit;
  HttpSource source(server.url() + "/rel", used);
  const std::string url = server.url() + "/rel/Halvenor_Setup-1.0.2.exe";
  const fs::path dest = dir / "hv_update_Halvenor_Setup-1.0.2.exe";
  // Something already lies at the destination. An accepted download must replace it completely,
  // and a refused one must not leave the old file to be taken for a verified installer.
  testing::write_file(dest, "an older download");

  // The expected checksum is an argument. The source compares against what the caller passes, here
  // the same text that was published in the manifest.
  EXPECT_EQ(source.download(url, dest, checksum), c.accepted);

  if (c.accepted) {
    EXPECT_EQ(testing::read_file(dest), installer);
    EXPECT_TRUE(
        log.contains("[update] download complete: " + path_to_utf8(dest) + " (4000 bytes)"));
  } else {
    EXPECT_FALSE(fs::exists(dest)) << "a file that failed its checks was left behind";
  }
  EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.lines());
}

// The ordinary limit of 1 << 20 is 1048576 bytes, far above the installer's 4000, so size plays a
// part only in the two rows named after it.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadTest,
    ::testing::Values(
        DownloadCase{"Verified", "good", "good", 1 << 20, true, "download complete"},
        DownloadCase{"UpperCaseChecksum", "upper", "good", 1 << 20, true, "download complete"},
        DownloadCase{"ExactlyAtTheLimit", "good", "good", 4000, true, "download complete"},
        DownloadCase{"EmptyChecksum", "empty", "good", 1 << 20, false,
                     "[update] sha256 mismatch for '"},
        DownloadCase{"WrongChecksum", "wrong", "good", 1 << 20, false, "(expected="},
        DownloadCase{"MissingSignature", "good", "missing", 1 << 20, false,
                     "signature check failed for '"},
        DownloadCase{"GarbageSignature", "good", "garbage", 1 << 20, false,
                     "signature check failed for '"},
        DownloadCase{"TruncatedSignature", "good", "truncated", 1 << 20, false,
                     "signature check failed for '"},
        DownloadCase{"OtherKeysSignature", "good", "other key", 1 << 20, false,
                     "does not match the release key"},
        DownloadCase{"OverTheSizeLimit", "good", "good", 3999, false,
                     "the installer is larger than 3999 bytes"}),
    [](const auto& row) { return std::string(row.param.name); });

// The log must give the status as the reason. That shows the error answer was refused as such, and
// its body was not taken for an installer that then failed its checksum.
TEST_F(UpdateSourcesTest, AnErrorStatusIsAFailedDownload) {
  BackendDouble server;
  server.answer("GET", "/rel/a.exe", status_answer(500));
  UpdateServices used = services(keys.public_key);
  HttpSource source(server.url() + "/rel", used);
  const fs::path dest = dir / "hv_update_a.exe";

  EXPECT_FALSE(source.download(server.url() + "/rel/a.exe", dest, sha256_of("{}")));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(log.contains("[update] HTTP download failed for '" + server.url() +
                           "/rel/a.exe': HTTP status 500"));
}

// The body has 2000 bytes sent in pieces of 1000 with five minutes between them, so the transfer
// starts and then hangs halfway. The timeout must end it, and the part already received must not
// stay on the disk.
TEST_F(UpdateSourcesTest, AStalledBodyEndsTheDownloadWithoutAFile) {
  BackendDouble server;
  ScriptedAnswer stalled = file_answer(testing::noise_bytes(2000));
  stalled.piece_size = 1000;
  stalled.piece_pause = std::chrono::minutes(5);
  server.answer("GET", "/rel/a.exe", stalled);
  UpdateServices used = services(keys.public_key);
  // The last argument replaces the default timeout of 10 with 1, which keeps the test short.
  HttpSource source(server.url() + "/rel", used, 1);
  const fs::path dest = dir / "hv_update_a.exe";

  EXPECT_FALSE(source.download(server.url() + "/rel/a.exe", dest, sha256_of("x")));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(log.contains("[update] HTTP download failed for '"));
  // The double may still be waiting in its long pause, so it is taken down explicitly.
  server.go_down();
}

// The checksum is still given and correct. What changes is that the signature file is not even
// requested, so a server that has none causes no failure.
TEST_F(UpdateSourcesTest, WithoutAReleaseKeyNoSignatureIsAskedFor) {
  const std::string installer = "installer bytes";
  BackendDouble server;
  publish_release(server, "/rel", "1.0.2", "a.exe", installer, sha256_of(installer), "");
  UpdateServices used = services(std::nullopt);
  HttpSource source(server.url() + "/rel", used);
  const fs::path dest = dir / "hv_update_a.exe";

  EXPECT_TRUE(source.download(server.url() + "/rel/a.exe", dest, sha256_of(installer)));
  EXPECT_EQ(testing::read_file(dest), installer);
  EXPECT_TRUE(server.requests_to("/rel/a.exe.sig").empty());
}

// ----- the folder source -----

std::string installer_named(const std::string& version) {
  // Builds a name the folder scan recognises: installer_named("1.0.2") is "Halvenor_Setup-1.0.2"
  // followed by the shared installer suffix.
  return "Halvenor_Setup-" + version + kInstallerSuffix;
}

// Joins as text, to match the location string a candidate carries. A separator is added only if
// the folder does not already end in one. The cast is needed because the preferred separator is a
// wide character on Windows. The folder must not be empty, since back() is called on its text.
std::string joined(const fs::path& folder, const std::string& name) {
  const std::string text = path_to_utf8(folder);
  const char separator = static_cast<char>(fs::path::preferred_separator);
  return text + (text.back() == separator ? "" : std::string(1, separator)) + name;
}

struct FolderScanCase {
  const char* name;
  std::vector<std::string> files;
  std::string local_version;
  std::optional<std::string> chosen;   // the candidate's file, when there is one
  // Can differ from the text in the file name, because a pre-release is rewritten:
  // 1.0.1-dev.20260808.1944 becomes 1.0.1-202608081944.
  std::optional<std::string> version;  // its version text
  std::string logged;
};

class FolderScanTest : public UpdateSourcesTest,
                       public ::testing::WithParamInterface<FolderScanCase> {};

// The version is read from the file names alone, so the files can hold any content. The best one
// in the folder is chosen first and then compared with the local version.
TEST_P(FolderScanTest, ChoosesInPlainFieldOrder) {
  const FolderScanCase& c = GetParam();
  for (const std::string& file : c.files) {
    testing::write_file(dir / file, "installer");
  }
  UpdateServices used = services(keys.public_key);
  LocalNASSource source(path_to_utf8(dir.path()), used);

  const std::optional<UpdateCandidate> candidate = source.get_latest(c.local_version);

  ASSERT_EQ(candidate.has_value(), c.chosen.has_value()) << ::testing::PrintToString(log.lines());
  if (candidate) {
    EXPECT_EQ(candidate->location, joined(dir.path(), *c.chosen));
    EXPECT_EQ(candidate->version, *c.version);
  }
  EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.lines());
}

// A std::string, so that the rows can join a plain literal to it with +.
const std::string kSuffix = kInstallerSuffix;

// A version is compared field by field: 1.0.1 gives (1, 0, 1, '') and its pre-release (1, 0, 1,
// '202608081944'). The first three fields are equal and an empty text sorts before any other, so
// the pre-release wins. Prefix and suffix must match in case on both systems. A name without a
// readable version is listed, but it parses to None and yields no candidate.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderScanTest,
    ::testing::Values(
        FolderScanCase{"Newer",
                       {installer_named("1.0.1"), installer_named("1.0.2"), "notes.txt"},
                       "1.0.1",
                       installer_named("1.0.2"),
                       "1.0.2",
                       "[update] result: FOUND NEWER '1.0.2' ('" + installer_named("1.0.2") + "')"},
        // A pre-release outranks the release of its number in the folder's choice.
        FolderScanCase{"PreReleaseChosenOverRelease",
                       {installer_named("1.0.1"), installer_named("1.0.1-dev.20260808.1944")},
                       "1.0.0",
                       installer_named("1.0.1-dev.20260808.1944"),
                       "1.0.1-202608081944",
                       "parsed=(1, 0, 1, '202608081944') local_version='1.0.0' parsed=(1, 0, 0, "
                       "'') is_newer=True"},
        FolderScanCase{"SameVersion",
                       {installer_named("1.0.1")},
                       "1.0.1",
                       std::nullopt,
                       std::nullopt,
                       "[update] result: ALREADY UP TO DATE (local '1.0.1')"},
        FolderScanCase{"NoRecognisableVersion",
                       {installer_named("latest")},
                       "1.0.1",
                       std::nullopt,
                       std::nullopt,
                       "parsed=None"},
        FolderScanCase{"WrongCaseIgnored",
                       {"halvenor_setup-1.0.2" + kSuffix, "HALVENOR_SETUP-1.0.2" + kSuffix,
                        "Halvenor_Setup-1.0.2.EXE", "Halvenor_Setup-1.0.2.DEB"},
                       "1.0.1",
                       std::nullopt,
                       std::nullopt,
                       "[update] no installer files in '"},
        FolderScanCase{
            "EmptyFolder", {}, "1.0.1", std::nullopt, std::nullopt, "found 0 installer(s): []"}),
    [](const auto& row) { return std::string(row.param.name); });

// Both files parse to the same version, so neither is newer and the tie goes to the one met first.
TEST_F(UpdateSourcesTest, BothPrefixesOfOneVersionGiveTheFirstListed) {
  testing::write_file(dir / ("HalvenorAgent_Setup-1.0.2" + kSuffix), "a");
  testing::write_file(dir / ("Halvenor_Setup-1.0.2" + kSuffix), "b");
  std::string first_listed;
  // The order of a directory listing is not specified, so the test reads it from the same folder
  // and does not assume one. Taking the first entry is enough.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    first_listed = path_to_utf8(entry.path().filename());
    break;
  }
  UpdateServices used = services(keys.public_key);
  LocalNASSource source(path_to_utf8(dir.path()), used);

  const std::optional<UpdateCandidate> candidate = source.get_latest("1.0.1");
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->location, joined(dir.path(), first_listed));
}

// Making the source for a missing folder succeeds; the absence shows when the folder is tried. The
// log names the agent's process because a folder visible to the user can be out of its reach.
TEST_F(UpdateSourcesTest, AFolderThatIsNotThereIsNotAccessible) {
  UpdateServices used = services(keys.public_key);
  LocalNASSource source(path_to_utf8(dir / "gone"), used);

  EXPECT_FALSE(source._dir_reachable());
  EXPECT_FALSE(source.get_latest("1.0.1"));
  EXPECT_TRUE(log.contains("[update] update source dir NOT ACCESSIBLE from agent process: '"));
}

// The path exists here, so a test for mere existence would wrongly pass. It has to be a folder.
TEST_F(UpdateSourcesTest, AFileInsteadOfAFolderIsNotAccessible) {
  testing::write_file(dir / "file", "x");
  UpdateServices used = services(keys.public_key);
  LocalNASSource source(path_to_utf8(dir / "file"), used);
  EXPECT_FALSE(source._dir_reachable());
}

// ----- mapped drives -----

struct MappedDriveCase {
  const char* name;
  std::string path;
  // An empty text and no value are different cases: PowerShell ran and reported no mapping, or it
  // could not be started. Both must lead on to the registry.
  std::optional<std::string> powershell;  // its output; nothing: it cannot be run
  std::optional<std::string> registry;    // RemotePath of the drive; nothing: no such value
  std::string resolved;
  // For paths that are refused beforehand this is false, and the test then demands that no process
  // was started.
  bool asked;  // whether PowerShell and the registry were asked at all
  std::vector<std::string> logged;
};

class MappedDriveTest : public UpdateSourcesTest,
                        public ::testing::WithParamInterface<MappedDriveCase> {};

// PowerShell is asked first, and the registry is the fallback. If neither names a share, the path
// comes back as it was, so a failed lookup never loses the configured folder.
TEST_P(MappedDriveTest, ResolvesToTheShare) {
  const MappedDriveCase& c = GetParam();
  if (c.powershell) {
    platform.processes.answer("powershell", *c.powershell);
  } else {
    platform.processes.fail("powershell", "powershell not found");
  }
  if (c.registry) {
    // Scripted for the capital Y only, which is also the letter the lower-case row is expected to
    // look up.
    platform.shares.map_drive('Y', *c.registry);
  } else {
    platform.shares.fail_drive('Y', "no such key");
  }
  UpdateServices used = services(keys.public_key);

  // Called on the class without making a source, so the log holds only the lines of the lookup
  // itself.
  EXPECT_EQ(LocalNASSource::_resolve_mapped_drive(c.path, used), c.resolved);

  const auto calls = platform.processes.calls();
  if (c.asked) {
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].program, "powershell");
    // The drive's letter is put into the command text, in capitals even when the path says "y:".
    // Because it becomes part of a command, anything but a letter must be turned away before this
    // point.
    EXPECT_EQ(calls[0].arguments,
              (std::vector<std::string>{"-NoProfile", "-Command",
                                        "(Get-CimInstance Win32_NetworkConnection -Filter "
                                        "\"LocalName='Y:'\").RemoteName"}));
    EXPECT_EQ(calls[0].timeout, 8);
  } else {
    EXPECT_TRUE(calls.empty());
  }
  for (const std::string& line : c.logged) {
    EXPECT_TRUE(log.contains(line)) << line << "\n" << ::testing::PrintToString(log.lines());
  }
}

// Everything after the colon is appended to the share: "Y:\tools" with \\srv\s gives
// \\srv\s\tools. The line end of PowerShell's output is trimmed first. Answers such as C:\x or
// D:\y do not begin with two backslashes and are ignored. In the last four rows both lookups would
// deliver a share, so an unchanged path shows they were not used.
INSTANTIATE_TEST_SUITE_P(
    Table, MappedDriveTest,
    ::testing::Values(
        MappedDriveCase{"ByPowerShell",
                        "Y:\\tools\\halvenor",
                        "\\\\server\\share\r\n",
                        std::nullopt,
                        "\\\\server\\share\\tools\\halvenor",
                        true,
                        {}},
        MappedDriveCase{"LowerCaseLetter",
                        "y:\\tools",
                        "\\\\server\\share",
                        std::nullopt,
                        "\\\\server\\share\\tools",
                        true,
                        {}},
        MappedDriveCase{"ByRegistry",
                        "Y:\\tools",
                        "",
                        "\\\\srv\\s",
                        "\\\\srv\\s\\tools",
                        true,
                        {"[update] no network mapping for 'Y:' (remote=''), keeping original",
                         "[update] mapped drive 'Y:' resolved via registry: '\\\\\\\\srv\\\\s'"}},
        MappedDriveCase{"NowhereMapped",
                        "Y:\\updates",
                        std::nullopt,
                        std::nullopt,
                        "Y:\\updates",
                        true,
                        {"[update] resolve mapped drive 'Y:' failed: ",
                         "[update] registry lookup for 'Y:' failed: no such key"}},
        MappedDriveCase{"RegistryNotAShare", "Y:\\u", "C:\\x", "D:\\y", "Y:\\u", true, {}},
        // Only a letter reaches the PowerShell command line.
        MappedDriveCase{"NotALetter", "':\\x", "\\\\evil\\s", "\\\\evil\\s", "':\\x", false, {}},
        MappedDriveCase{"Digit", "1:\\x", "\\\\evil\\s", "\\\\evil\\s", "1:\\x", false, {}},
        MappedDriveCase{"NoBackslash", "Y:tools", "\\\\s\\x", "\\\\s\\x", "Y:tools", false, {}},
        MappedDriveCase{"Unc", "\\\\nas\\t", "\\\\s\\x", "\\\\s\\x", "\\\\nas\\t", false, {}}),
    [](const auto& row) { return std::string(row.param.name); });

// The constructor resolves the drive itself, so nas_dir already holds the share and later steps
// work with that path. The log keeps the configured path beside it.
TEST_F(UpdateSourcesTest, AResolvedDriveIsLoggedWhenTheSourceIsMade) {
  platform.processes.answer("powershell", "\\\\server\\share\n");
  UpdateServices used = services(keys.public_key);
  LocalNASSource source("Y:\\tools", used);
  EXPECT_EQ(source.nas_dir, "\\\\server\\share\\tools");
  EXPECT_TRUE(
      log.contains("[update] update source mapped drive resolved: 'Y:\\\\tools' -> "
                   "'\\\\\\\\server\\\\share\\\\tools'"));
}

// ----- connecting a share -----

struct ShareCase {
  const char* name;
  std::string folder;
  std::string username;
  std::string password;
  // Zero for a folder that is no UNC path, one when only the existing session is tried, two when
  // the configured login follows. The second attempt needs both a user name and a password.
  std::size_t connections;  // asked for
};

class ShareConnectionTest : public UpdateSourcesTest,
                            public ::testing::WithParamInterface<ShareCase> {};

// The first attempt carries no login, so access the session already has is used before the
// configured account is. The password may appear in the recorded connection but not in the log.
TEST_P(ShareConnectionTest, TriesTheSessionFirstThenTheConfiguredLogin) {
  const ShareCase& c = GetParam();
  UpdateServices used = services(keys.public_key);
  LocalNASSource source(c.folder, used, c.username, c.password);

  source.ensure_connected();

  const auto connections = platform.shares.connections();
  ASSERT_EQ(connections.size(), c.connections);
  // Rows without a connection have nothing to look at; for the others the first entry must be the
  // attempt without a login.
  if (!connections.empty()) {
    EXPECT_EQ(connections[0].unc, c.folder);
    EXPECT_FALSE(connections[0].with_login);
  }
  if (connections.size() == 2) {
    EXPECT_TRUE(connections[1].with_login);
    EXPECT_EQ(connections[1].username, c.username);
    EXPECT_EQ(connections[1].password, c.password);
    EXPECT_TRUE(log.contains("[update] cached creds did not grant access to '"));
  }
  for (const std::string& line : log.lines()) {
    // An empty text is found in any line, which would fail the row without a password. A control
    // character that the log lines do not contain is searched for in its place.
    EXPECT_EQ(line.find(c.password.empty() ? "\x01" : c.password), std::string::npos) << line;
  }
}

// A share that is not there stays out of reach after the first attempt, so the configured login
// is tried whenever one is configured.
INSTANTIATE_TEST_SUITE_P(
    Table, ShareConnectionTest,
    ::testing::Values(
        ShareCase{"LocalFolder", "/srv/updates", "kid", "s3cret!", 0},
        ShareCase{"DriveFolder", "C:\\updates", "kid", "s3cret!", 0},
        ShareCase{"UncWithLogin", "\\\\nas-halvenor-test\\tools", "kid", "s3cret!", 2},
        ShareCase{"UncWithoutPassword", "\\\\nas-halvenor-test\\tools", "kid", "", 1},
        ShareCase{"UncWithoutUser", "\\\\nas-halvenor-test\\tools", "", "s3cret!", 1}),
    [](const auto& row) { return std::string(row.param.name); });

// Both attempts fail here. The error is caught and logged, so ensure_connected() returns normally
// and the caller can go on to find the folder out of reach.
TEST_F(UpdateSourcesTest, AFailedConfiguredLoginIsAWarningWithoutThePassword) {
  platform.shares.fail_connections_with("The network path was not found.");
  UpdateServices used = services(keys.public_key);
  LocalNASSource source("\\\\nas-halvenor-test\\tools", used, "kid", "s3cret!");

  source.ensure_connected();

  EXPECT_TRUE(
      log.contains("[update] ensure_connected failed for '\\\\\\\\nas-halvenor-test\\\\tools': "
                   "The network path was not found."));
  // The whole log is searched, so the password must not turn up in the lines of the first attempt
  // either.
  EXPECT_FALSE(log.contains("s3cret!"));
}

}  // namespace
}  // namespace halvenor
