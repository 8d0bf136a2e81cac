// The update check as the tray's menu runs it: every outcome the user can meet, with the dialogs
// answered by the test (which title, which text, which kind) and the hand-off's launcher a fake
// whose exit the test sees.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "config/agent_config.h"
#include "support/backend_double.h"
#include "support/bounded_wait.h"
#include "support/env_override.h"
#include "support/fake_updater.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/release_files.h"
#include "support/temp_dir.h"
#include "ui/system_tray.h"

namespace halvenor {
namespace {

namespace fs = std::filesystem;
using testing::BackendDouble;
using testing::FakePlatform;
using testing::kInstallerSuffix;
using testing::LogCapture;
using testing::ProcessExitRequested;
using testing::publish_release;
using testing::sha256_of;
using testing::signature_of;
using testing::TempDir;

// The dialogs of the check: boxes recorded, questions answered from the script.
class CheckDialogs final : public TrayWindows {
 public:
  // One dialog call as it came in. Message boxes and questions share this record, so shown_ keeps
  // their relative order, and a test can tell "question, then error" from the reverse.
  struct Shown {
    std::string what;  // "info", "error" or "confirm"
    std::string title;
    std::string message;
  };

  // Neither this call nor run_settings_window leaves a trace in shown_, so the number of recorded
  // entries counts message boxes and questions alone.
  std::optional<std::string> _get_password() override { return std::nullopt; }
  // The kind comes last in the call but first in Shown. It is stored as passed, so a box raised as
  // "error" where "info" was due makes the comparison fail.
  void _msgbox(const std::string& title, const std::string& message,
               const std::string& kind) override {
    std::lock_guard guard(mutex_);
    shown_.push_back({kind, title, message});
  }
  // The question is recorded before it is answered, so a declined question is still visible to the
  // test. The same scripted answer goes to each question until answer() changes it.
  bool _confirm(const std::string& title, const std::string& message) override {
    std::lock_guard guard(mutex_);
    shown_.push_back({"confirm", title, message});
    return answer_yes_;
  }
  void run_settings_window(const std::string&) override {}

  void answer(bool yes) {
    std::lock_guard guard(mutex_);
    answer_yes_ = yes;
  }
  // Returns a copy made under the lock, so a caller can walk the list without holding the mutex
  // while another thread adds to it.
  std::vector<Shown> shown() const {
    std::lock_guard guard(mutex_);
    return shown_;
  }

 private:
  // Guards both the answer and the list. It is mutable because shown() is const and still has to
  // lock it.
  mutable std::mutex mutex_;
  // The default is No: a test that expects a hand-off has to call answer(true) first, or the check
  // stops at the question.
  bool answer_yes_ = false;
  std::vector<Shown> shown_;
};

// The exact texts the user reads. They are compared character by character, so a change of wording
// in the product has to be repeated here.
constexpr char kUpToDate[] = "当前已是最新版本。";
constexpr char kDownloadFailed[] = "更新包下载失败，请稍后重试。";

// The usual order in a test is to publish a release or fill a folder, point config.update_source
// at it, script the answer, then call check(tray(version)). Everything lives in temporary folders
// and fakes owned by the fixture, so nothing carries over from one test to the next.
class UpdateCheckTest : public ::testing::Test {
 protected:
  // The body runs after all members exist, so the folders already have their paths. A test that
  // needs another place changes this struct before it calls tray(), which hands it to the updater.
  UpdateCheckTest() : config(platform.services, config_home.path()) {
    places.temp_dir = hand_off_temp.path();
    places.config_dir = default_home.path();
    places.system_folder = system_folder.path();
    places.elevator = "/usr/bin/pkexec";
    // No file is created at this path. It serves as a value to compare: on Windows the hand-off
    // test expects exactly this program to be launched.
    places.own_executable = system_folder / "halvenor-agent.exe";
  }

  // Builds a new tray over the fixture's fakes and keeps it in tray_. A second call destroys the
  // previous tray, so a reference from an earlier call must not be used afterwards. With with_key
  // false the updater gets no public key at all, which differs from having a key that does not
  // match.
  SystemTray& tray(std::string version, bool with_key = true) {
    tray_ = std::make_unique<SystemTray>(
        config, platform.tray, *platform.http, dialogs,
        testing::fake_updater(
            platform, with_key ? std::optional<ReleasePublicKey>(keys.public_key) : std::nullopt,
            places),
        // No greeting or refresh while a test runs the loop: the hand-off's notice stands alone.
        TrayTimings{std::chrono::minutes(10), std::chrono::minutes(10), std::chrono::minutes(10)});
    // The version is set on the finished tray, so the argument wins over whatever construction
    // left there. An empty string stands for an agent that has no version recorded.
    tray_->_current_version.set(std::move(version));
    return *tray_;
  }

  // Runs the check; true when it ended in a hand-off (the process would have ended with 0).
  bool check(SystemTray& subject) {
    // With the fake launcher, the end of the process arrives as an exception. It unwinds out of
    // _check_update, so code after the exit request does not run, just as it would not in a
    // process that has ended.
    try {
      subject._check_update();
    } catch (const ProcessExitRequested& exit) {
      // A wrong exit code fails the test but still counts as a hand-off, so the caller's own
      // expectations go on and can report more.
      EXPECT_EQ(exit.code, 0);
      return true;
    }
    // Without this, an exit that was requested but whose exception was caught somewhere inside the
    // check would look like an ordinary return.
    EXPECT_TRUE(platform.launcher.exits().empty());
    return false;
  }

  // The downloads in the process's temporary folder (the test's other folders lie there too).
  std::vector<std::string> downloads_left() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(process_temp.path())) {
      const std::string name = path_to_utf8(entry.path().filename());
      // Downloads carry this prefix before the installer's own name, for example
      // hv_update_Halvenor_Setup-1.0.2.exe, and it separates them from the other entries of the
      // folder.
      if (name.starts_with("hv_update_")) {
        names.push_back(name);
      }
    }
    return names;
  }

  // Joins each record into one line, such as "info | 检查更新 | 当前已是最新版本。". A whole sequence of boxes
  // can then be compared with a single expectation, and a failure prints readable text.
  std::vector<std::string> shown_lines() const {
    std::vector<std::string> lines;
    for (const auto& shown : dialogs.shown()) {
      lines.push_back(shown.what + " | " + shown.title + " | " + shown.message);
    }
    return lines;
  }

  // Publishes a signed release with a correct checksum on the double.
  void publish(const std::string& version, const std::string& filename,
               const std::string& installer) {
    // Checksum and signature are both computed from the bytes that are served, so a release made
    // here passes both tests. Cases that need one of them wrong call publish_release themselves.
    publish_release(server, "/rel", version, filename, installer, sha256_of(installer),
                    signature_of(installer, keys.secret_key));
  }

  // The process's temporary folder, where downloads land: the test's own.
  TempDir process_temp;
#ifdef _WIN32
  // Windows looks at TMP before its other temporary folder variables. Members are built in
  // declaration order, so process_temp must stand above this line, and the variable is restored
  // before that folder is removed.
  testing::EnvOverride temp_override{"TMP", path_to_utf8(process_temp.path())};
#else
  // TMPDIR is the first variable the standard library consults on POSIX systems. It needs
  // process_temp to exist already, and the folders declared below are created while the override
  // is in force.
  testing::EnvOverride temp_override{"TMPDIR", path_to_utf8(process_temp.path())};
#endif
  TempDir config_home;    // the configured folder of the agent
  TempDir default_home;   // ~/.halvenor, where the hand-off puts its files
  TempDir hand_off_temp;  // TEMP
  TempDir system_folder;  // where wscript.exe would be
  TempDir share;          // a folder source
  // Has to stand above config, whose constructor takes platform.services.
  FakePlatform platform;
  LogCapture log;
  AgentConfig config;
  CheckDialogs dialogs;
  BackendDouble server;
  HandOffPlaces places;
  // A fresh pair for each test. A signature made with a second call of new_release_keys() is
  // therefore well formed but belongs to a key the updater does not know.
  ReleaseKeyPair keys = testing::new_release_keys();
  // Declared last so that it is destroyed first, while the configuration, fakes and dialogs it was
  // built from are still alive.
  std::unique_ptr<SystemTray> tray_;
};

// One row of what the user sees when no hand-off follows.
struct OutcomeCase {
  // Becomes the last part of the test's name. GoogleTest accepts only letters, digits and
  // underscores there, and two rows of one table must not share a name.
  const char* name;
  // Empty when the agent has no recorded version. That changes the texts: a failing source gets a
  // different error, and an offered release a different question.
  std::string local_version;
  std::string source;  // "server", "server down", or a folder: "share", "Y:\\...", "missing"
  // Served only by the two server sources; the folder rows leave it empty.
  std::string manifest;
  std::vector<std::string> folder_files;
  // Rows that expect no question still say true. A question asked by mistake would then lead on
  // towards a download and a hand-off instead of ending quietly.
  bool answer_yes;
  // What is shown, in order: "{kind} | {title} | {text}".
  std::vector<std::string> shown;
};

class UpdateOutcomeTest : public UpdateCheckTest,
                          public ::testing::WithParamInterface<OutcomeCase> {};

// Covers the endings without a hand-off. Besides the dialogs it checks for side effects, because
// an outcome with the right text could still have launched or copied something.
TEST_P(UpdateOutcomeTest, ShowsWhatTheOutcomeTableSays) {
  const OutcomeCase& c = GetParam();
  if (c.source == "server" || c.source == "server down") {
    // The URL is read while the double is still up. Taking the double down afterwards leaves a
    // well-formed address at which nothing answers.
    config.update_source.set(server.url() + "/rel");
    server.answer("GET", "/rel/latest.json", testing::file_answer(c.manifest));
    if (c.source == "server down") {
      server.go_down();
    }
  } else if (c.source == "share") {
    config.update_source.set(path_to_utf8(share.path()));
    for (const std::string& file : c.folder_files) {
      // The content is a placeholder: in each folder row the check ends before the installer would
      // be opened, since it is either not newer or declined.
      testing::write_file(share / file, "installer");
    }
  } else if (c.source == "missing") {
    // A folder that is not there, named without a drive letter on either system.
    config.update_source.set("halvenor-test-missing-folder");
  } else {
    // Any other text goes into the configuration unchanged, which is how the drive letter row sets
    // its path.
    config.update_source.set(c.source);
  }
  dialogs.answer(c.answer_yes);

  EXPECT_FALSE(check(tray(c.local_version)));

  // The complete list is compared, so an additional box fails the test as much as a missing one.
  EXPECT_EQ(shown_lines(), c.shown);
  EXPECT_TRUE(platform.launcher.detached().empty());
  // The installer's copy and the upgrade script would both land here, so an empty folder shows
  // that the hand-off was not even begun.
  EXPECT_TRUE(fs::is_empty(hand_off_temp.path()));
  EXPECT_TRUE(log.contains("[update] check_update: local_version='" + c.local_version + "'"));
}

const std::string kNewerManifest =
    R"({"version": "1.0.2", "filename": "Halvenor_Setup-1.0.2.exe", "sha256": "00"})";

// The same dead server gives two different errors, depending on whether a local version is known.
// A newer manifest without a file name is reported to the user like an unreachable server. In the
// last row the file's "1.0.2-dev.20260809.2053" is shown as "1.0.2-202608092053": the "dev" mark
// is dropped, and date and time are joined.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateOutcomeTest,
    ::testing::Values(
        OutcomeCase{"NoVersionNothingThere",
                    "",
                    "server down",
                    "",
                    {},
                    true,
                    {"error | 检查更新 | 更新源不可达或暂无可用版本。"}},
        OutcomeCase{"NoVersionAnsweredNo",
                    "",
                    "server",
                    kNewerManifest,
                    {},
                    false,
                    {"confirm | 检测到新版本 | 检测到发布源上最新版本：1.0.2\n\n"
                     "当前机器未记录版本号（可能已不是最新）。\n是否安装最新版本？"}},
        OutcomeCase{"ServerUnreachable",
                    "1.0.1",
                    "server down",
                    "",
                    {},
                    true,
                    {"error | 检查更新 | 更新源不可达，请检查网络或发布服务。"}},
        OutcomeCase{"ManifestNotJson",
                    "1.0.1",
                    "server",
                    "<html>",
                    {},
                    true,
                    {"error | 检查更新 | 更新源不可达，请检查网络或发布服务。"}},
        OutcomeCase{"NewerWithoutFilename",
                    "1.0.1",
                    "server",
                    R"({"version": "1.0.2"})",
                    {},
                    true,
                    {"error | 检查更新 | 更新源不可达，请检查网络或发布服务。"}},
        OutcomeCase{"ServerNotNewer",
                    "1.0.2",
                    "server",
                    kNewerManifest,
                    {},
                    true,
                    {std::string("info | 检查更新 | ") + kUpToDate}},
        OutcomeCase{
            "AnsweredNo",
            "1.0.1",
            "server",
            kNewerManifest,
            {},
            false,
            {"confirm | 发现新版本 | 发现新版本安装包：1.0.2\n文件：Halvenor_Setup-1.0.2.exe\n\n"
             "Agent 将自动备份 → 安装新版本 → 重新启动。\n\n是否继续？"}},
        OutcomeCase{"DriveLetterNotVisible",
                    "1.0.1",
                    "Y:\\halvenor-test-nowhere",
                    "",
                    {},
                    true,
                    {"error | 检查更新 | 更新源路径为盘符（如 Y:\\...），在当前会话不可见。\n\n"
                     "请在管理员设置中改用 UNC 路径（如 \\\\nas\\tools\\halvenor）\n"
                     "并填写 NAS 账号/密码后保存。"}},
        OutcomeCase{"FolderNotThere",
                    "1.0.1",
                    "missing",
                    "",
                    {},
                    true,
                    {"error | 检查更新 | 更新源不可达，请检查网络或 NAS 连接。"}},
        OutcomeCase{"FolderWithoutInstallers",
                    "1.0.1",
                    "share",
                    "",
                    {"readme.txt"},
                    true,
                    {std::string("info | 检查更新 | ") + kUpToDate}},
        OutcomeCase{"FolderNotNewer",
                    "1.0.2",
                    "share",
                    "",
                    {std::string("Halvenor_Setup-1.0.2") + kInstallerSuffix},
                    true,
                    {std::string("info | 检查更新 | ") + kUpToDate}},
        OutcomeCase{
            "FolderAnsweredNo",
            "1.0.1",
            "share",
            "",
            {std::string("Halvenor_Setup-1.0.2-dev.20260809.2053") + kInstallerSuffix},
            false,
            {std::string("confirm | 发现新版本 | 发现新版本安装包：1.0.2-202608092053\n文件："
                         "Halvenor_Setup-1.0.2-dev.20260809.2053") +
             kInstallerSuffix + "\n\nAgent 将自动备份 → 安装新版本 → 重新启动。\n\n是否继续？"}}),
    [](const auto& row) { return std::string(row.param.name); });

// A download that fails any check: the user is told, and nothing is left or handed over.
struct RefusedDownloadCase {
  const char* name;
  std::string filename;
  std::string checksum;   // "good", "wrong", "empty", "absent" (no "sha256" in the manifest)
  // "missing" publishes an empty signature, while "other key" publishes a valid one made by a
  // different key pair.
  std::string signature;  // "good", "missing", "other key"
};

class RefusedDownloadTest : public UpdateCheckTest,
                            public ::testing::WithParamInterface<RefusedDownloadCase> {};

// The user agrees to the update, so each row gets past the question and fails afterwards. The
// dialogs are the same for all causes; only the log tells them apart.
TEST_P(RefusedDownloadTest, TellsTheUserAndLeavesNoFile) {
  const RefusedDownloadCase& c = GetParam();
  const std::string installer = testing::noise_bytes(3000);
  std::string checksum = sha256_of(installer);
  if (c.checksum == "wrong") {
    // A real digest of other content, so the refusal must come from comparing values and not from
    // a malformed checksum.
    checksum = sha256_of("other");
  } else if (c.checksum == "empty") {
    checksum.clear();
  }
  std::string signature;
  if (c.signature == "good") {
    signature = signature_of(installer, keys.secret_key);
  } else if (c.signature == "other key") {
    signature = signature_of(installer, testing::new_release_keys().secret_key);
  }
  publish_release(server, "/rel", "1.0.2", c.filename, installer, checksum, signature);
  if (c.checksum == "absent") {
    // Answers the manifest's path again, this time without the "sha256" key. The name is pasted in
    // without JSON escaping, which works because the one row that comes here has no quote or
    // backslash in it.
    server.answer("GET", "/rel/latest.json",
                  {200, R"({"version": "1.0.2", "filename": ")" + c.filename + R"("})"});
  }
  config.update_source.set(server.url() + "/rel");
  dialogs.answer(true);

  EXPECT_FALSE(check(tray("1.0.1")));

  const auto shown = dialogs.shown();
  // Stops the test here if the number is wrong, since the next lines read both entries by index.
  ASSERT_EQ(shown.size(), 2U) << ::testing::PrintToString(shown_lines());
  EXPECT_EQ(shown[0].what, "confirm");
  EXPECT_EQ(shown_lines()[1], std::string("error | 检查更新 | ") + kDownloadFailed);
  EXPECT_TRUE(platform.launcher.detached().empty());
  EXPECT_EQ(downloads_left(), std::vector<std::string>{}) << "a refused download was left behind";
}

// In the rows with path-like names the checksum and signature are good, so the name alone can
// cause the refusal. Backslash and drive forms are expected to be refused on Linux as well, where
// they would be legal file names.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedDownloadTest,
    ::testing::Values(
        RefusedDownloadCase{"WrongChecksum", "Halvenor_Setup-1.0.2.exe", "wrong", "good"},
        RefusedDownloadCase{"EmptyChecksum", "Halvenor_Setup-1.0.2.exe", "empty", "good"},
        RefusedDownloadCase{"NoChecksumInTheManifest", "Halvenor_Setup-1.0.2.exe", "absent",
                            "good"},
        RefusedDownloadCase{"NoSignature", "Halvenor_Setup-1.0.2.exe", "good", "missing"},
        RefusedDownloadCase{"OtherKeysSignature", "Halvenor_Setup-1.0.2.exe", "good", "other key"},
        RefusedDownloadCase{"DotDotSlash", "../Halvenor_Setup-1.0.2.exe", "good", "good"},
        RefusedDownloadCase{"DotDotBackslash", "..\\Halvenor_Setup-1.0.2.exe", "good", "good"},
        RefusedDownloadCase{"DrivePath", "C:\\x.exe", "good", "good"},
        RefusedDownloadCase{"Slash", "sub/Halvenor_Setup-1.0.2.exe", "good", "good"},
        RefusedDownloadCase{"DotDot", "..", "good", "good"}),
    [](const auto& row) { return std::string(row.param.name); });

// The refusal must come before any download. A check made after the transfer would show the same
// dialogs, so the test looks at what the server was asked for.
TEST_F(UpdateCheckTest, ARefusedNameIsNeverRequested) {
  publish("1.0.2", "../x.exe", "installer");
  config.update_source.set(server.url() + "/rel");
  dialogs.answer(true);
  EXPECT_FALSE(check(tray("1.0.1")));
  EXPECT_TRUE(
      log.contains("[update] refusing the installer file name '../x.exe': not a plain "
                   "file name"));
  // Covers the signature too: a request for anything beside the manifest, with or without ".sig",
  // fails here.
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.path, "/rel/latest.json");
  }
}

// Follows the installer through both copies: the verified download in the process's temporary
// folder, then the one in the hand-off's folder that the upgrade uses. The old configuration is
// saved on the way, and the process ends last.
TEST_F(UpdateCheckTest, AVerifiedDownloadIsHandedOverAndTheAgentEnds) {
  const std::string installer = testing::noise_bytes(5000);
  publish("1.0.2-dev.20260809.2053", "Halvenor_Setup-1.0.2.exe", installer);
  config.update_source.set(server.url() + "/rel/");
  testing::write_file(default_home / "config.json", R"({"backend_url": "http://x"})");
  // Thirty hours back is far enough that a copy stamped with the current time cannot pass for one
  // that kept the original's time.
  const auto stamp = fs::last_write_time(default_home / "config.json") - std::chrono::hours(30);
  fs::last_write_time(default_home / "config.json", stamp);
  dialogs.answer(true);

  EXPECT_TRUE(check(tray("1.0.1")));

  const fs::path downloaded = process_temp / "hv_update_Halvenor_Setup-1.0.2.exe";
  const fs::path copy = hand_off_temp / "hv_update_Halvenor_Setup-1.0.2.exe";
  EXPECT_EQ(testing::read_file(downloaded), installer);
  EXPECT_EQ(testing::read_file(copy), installer);
  EXPECT_EQ(testing::read_file(default_home / "config.json.old"), R"({"backend_url": "http://x"})");
  EXPECT_EQ(fs::last_write_time(default_home / "config.json.old"), stamp);
  EXPECT_EQ(tray_->_current_version.get(), "1.0.1") << "only a fresh install takes the new version";

  const auto detached = platform.launcher.detached();
  // Guards the index below: without a launch there is no first entry to read.
  ASSERT_EQ(detached.size(), 1U);
  const fs::path script = hand_off_temp / upgrade_script_name();
#ifdef _WIN32
  // No wscript.exe in the test's system folder: the agent itself stands in.
  EXPECT_EQ(detached[0].program, places.own_executable);
  EXPECT_EQ(detached[0].arguments,
            (std::vector<std::string>{FINISH_UPGRADE_OPTION, path_to_utf8(copy),
                                      path_to_utf8(default_home.path()), "2000", "30000"}));
#else
  // The script's path is the single argument, so the installer and the folders have to be known to
  // the script itself.
  EXPECT_EQ(detached[0].program, "/bin/sh");
  EXPECT_EQ(detached[0].arguments, std::vector<std::string>{path_to_utf8(script)});
#endif
  // Expected on both systems, even on Windows, where the launched arguments do not mention it.
  EXPECT_TRUE(fs::exists(script));
  EXPECT_TRUE(log.contains("Copied installer to " + path_to_utf8(copy)));
  EXPECT_TRUE(log.contains("Saved config.json → config.json.old for upgrade merge"));
  EXPECT_TRUE(log.contains("Upgrade launched from " + path_to_utf8(copy)));
  EXPECT_EQ(platform.launcher.exits(), std::vector<int>{0});
}

// The version is recorded before the launch is attempted, so it stays recorded when the launch
// fails. The failing launcher also makes the check return normally, which lets the test look at
// the tray afterwards.
TEST_F(UpdateCheckTest, AFreshInstallTakesTheCandidatesVersion) {
  const std::string installer = "installer for a fresh agent";
  publish("1.0.1", "HalvenorAgent_Setup-1.0.1.exe", installer);
  config.update_source.set(server.url() + "/rel");
  dialogs.answer(true);
  platform.launcher.fail_detached_with("no script host");

  // The same release as an installed 1.0.1 is still offered to an agent without a version.
  EXPECT_FALSE(check(tray("")));

  EXPECT_EQ(tray_->_current_version.get(), "1.0.1");
  EXPECT_TRUE(log.contains("Upgrade failed: no script host"));
  // The single entry is the question that was answered Yes.
  EXPECT_EQ(dialogs.shown().size(), 1U) << "a failed hand-off shows nothing";
}

// The checksum is correct and the signature empty, so the missing key is what lets this installer
// through. The warning in the log is the visible sign of that mode.
TEST_F(UpdateCheckTest, WithoutAReleaseKeyTheCheckWarnsAndTakesUnsignedInstallers) {
  const std::string installer = "unsigned installer";
  publish_release(server, "/rel", "1.0.2", "Halvenor_Setup-1.0.2.exe", installer,
                  sha256_of(installer), "");
  config.update_source.set(server.url() + "/rel");
  dialogs.answer(true);

  EXPECT_TRUE(check(tray("1.0.1", false)));

  EXPECT_TRUE(log.contains("[update] this build carries no release key"));
}

struct FolderSignatureCase {
  const char* name;
  std::string signature;  // "good", "missing", "other key", "tampered"
  // Whether check() is expected to end in a hand-off; it also selects which traces are looked for
  // afterwards.
  bool handed_over;
};

class FolderSignatureTest : public UpdateCheckTest,
                            public ::testing::WithParamInterface<FolderSignatureCase> {};

// A folder has no manifest and so no checksum, which leaves the signature file beside the
// installer as the test of its content.
TEST_P(FolderSignatureTest, OnlyASignedInstallerRuns) {
  const FolderSignatureCase& c = GetParam();
  const std::string name = std::string("Halvenor_Setup-1.0.2") + kInstallerSuffix;
  const std::string installer = "folder installer";
  // The tampered file has one byte more than what was signed. Its signature is genuine and made
  // with the right key, but for other bytes.
  testing::write_file(share / name, c.signature == "tampered" ? installer + "!" : installer);
  if (c.signature == "good" || c.signature == "tampered") {
    // The signature's name is the installer's full name with ".sig" added, suffix included. A
    // "missing" row writes no such file.
    testing::write_file(share / (name + ".sig"), signature_of(installer, keys.secret_key));
  } else if (c.signature == "other key") {
    testing::write_file(share / (name + ".sig"),
                        signature_of(installer, testing::new_release_keys().secret_key));
  }
  config.update_source.set(path_to_utf8(share.path()));
  dialogs.answer(true);

  EXPECT_EQ(check(tray("1.0.1")), c.handed_over);

  const fs::path checked = process_temp / ("hv_update_" + name);
  if (c.handed_over) {
    // The checked local copy is what goes on, not the file on the share.
    EXPECT_TRUE(
        log.contains("Copied installer to " + path_to_utf8(hand_off_temp / ("hv_update_" + name))));
    EXPECT_EQ(testing::read_file(checked), installer);
  } else {
    // The last box is the error; the question the user agreed to stands before it.
    EXPECT_EQ(shown_lines().back(), std::string("error | 检查更新 | ") + kDownloadFailed);
    EXPECT_TRUE(log.contains("[update] signature check failed for '"));
    EXPECT_FALSE(fs::exists(checked));
    EXPECT_EQ(downloads_left(), std::vector<std::string>{});
    EXPECT_TRUE(platform.launcher.detached().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FolderSignatureTest,
                         ::testing::Values(FolderSignatureCase{"Signed", "good", true},
                                           FolderSignatureCase{"Unsigned", "missing", false},
                                           FolderSignatureCase{"OtherKey", "other key", false},
                                           FolderSignatureCase{"Tampered", "tampered", false}),
                         [](const auto& row) { return std::string(row.param.name); });

// One bad folder breaks two steps. The failed copy is logged and the hand-off goes on, then
// creating the script fails and ends it before anything is launched, so the agent keeps running.
TEST_F(UpdateCheckTest, AHandOffThatCannotWriteItsScriptKeepsTheAgentRunning) {
  const std::string installer = "installer";
  publish("1.0.2", "Halvenor_Setup-1.0.2.exe", installer);
  config.update_source.set(server.url() + "/rel");
  // Has to be set before tray(), which passes the places on.
  places.temp_dir = hand_off_temp / "not-there";
  dialogs.answer(true);

  EXPECT_FALSE(check(tray("1.0.1")));

  EXPECT_TRUE(log.contains("Failed to copy installer to local temp: "));
  EXPECT_TRUE(log.contains("Upgrade failed: cannot create "));
  EXPECT_TRUE(platform.launcher.detached().empty());
}

TEST_F(UpdateCheckTest, TheHandOffSaysSoAtTheIcon) {
  const std::string installer = "installer";
  publish("1.0.2", "Halvenor_Setup-1.0.2.exe", installer);
  config.update_source.set(server.url() + "/rel");
  dialogs.answer(true);
  // Kept in a reference because the loop and the check must work on the same tray; another call of
  // tray() would replace it under the running thread.
  SystemTray& subject = tray("1.0.1");
  std::thread loop([&] { subject.run(); });
  // The check starts only once the icon is up, as it would when chosen from the menu.
  ASSERT_TRUE(testing::wait_until([&] { return platform.tray.running(); }));

  // The result is kept and tested after the join, so the loop is stopped first whatever the
  // outcome was.
  const bool handed_over = check(subject);

  subject.stop();
  testing::join_within(loop, "the tray's loop");
  EXPECT_TRUE(handed_over);
  const auto notifications = platform.tray.notifications();
  // Exactly one is a fair demand because the greeting and refresh delays are ten minutes, far
  // longer than the test runs.
  ASSERT_EQ(notifications.size(), 1U);
  EXPECT_EQ(notifications[0].title, "Halvenor");
  EXPECT_EQ(notifications[0].text, "正在安装更新，请稍候...");
}

}  // namespace
}  // namespace halvenor
