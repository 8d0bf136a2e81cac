/*
 * Checks AgentConfig against real files in a temporary folder: config.json for the local settings
 * and policy_cache.json for the last policy, with the clock and the secret store faked. Building
 * the object reads both files, the local one first, so a target user in the cache wins over the
 * configured one. The tests write raw text and look at the loaded fields and the captured log, or
 * set fields, save, and compare the files or load them into a second object. Time comes from the
 * fake clock alone, which decides the saved timestamp, the service day of the pause state and the
 * expiry of the cache. The last two tests cover how the folder itself is chosen and created.
 */
#include "config/agent_config.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/text.h"
#include "base/time_text.h"
#include "config/agent_crypto.h"
#include "support/bounded_wait.h"
#include "support/env_override.h"
#include "support/fakes.h"
#include "support/line_end.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvenor {
namespace {

using testing::at;

using namespace std::chrono;
using testing::EnvOverride;
using testing::FakePlatform;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::with_line_ends;
using testing::write_file;

// A test's own AgentConfig is a local of the test body, so it is destroyed before the folder, the
// platform and the log capture it works with.
class AgentConfigTest : public ::testing::Test {
 protected:
  // The fraction of a second is deliberate: 123456 microseconds show up in the saved cached_at and
  // must survive reading back, which a whole second would not prove.
  AgentConfigTest() { platform.clock.set_utc(at(2025, 3, 1, 10, 4, 5, 123456)); }

  // Reading happens in the constructor, so a test has to write its files before calling this. A
  // second call gives a fresh object that knows only what is on disk, like a restart of the agent.
  std::unique_ptr<AgentConfig> load() {
    return std::make_unique<AgentConfig>(platform.services, dir.path());
  }
  // Takes raw text instead of JSON so that tests can also store broken or badly encoded content. A
  // later call replaces the whole file.
  void write_config(const std::string& text) { write_file(dir / "config.json", text); }
  void write_cache(const std::string& text) { write_file(dir / "policy_cache.json", text); }

  TempDir dir;
  FakePlatform platform;
  LogCapture log;
};

// Pins the values in force before any policy has arrived. Dry-run starts on and the allowed period
// counts as open, so an agent that has no policy yet starts from the lenient side.
TEST_F(AgentConfigTest, WithoutFilesEveryFieldHasItsDefault) {
  const auto config = load();
  EXPECT_EQ(config->backend_url.get(), "");
  EXPECT_EQ(config->device_id.get(), "");
  EXPECT_EQ(config->target_username.get(), "");
  EXPECT_EQ(config->daily_limit.get(), Number::integer(120));
  EXPECT_EQ(config->allowed_start.get(), "17:00");
  EXPECT_EQ(config->allowed_end.get(), "21:00");
  EXPECT_EQ(config->remind_before_minutes, 5);
  EXPECT_EQ(config->remind_message.get(), "时间快到了，请保存你的工作！");
  EXPECT_EQ(config->temp_extension_minutes.get(), Number::integer(0));
  EXPECT_TRUE(config->dry_run);
  EXPECT_EQ(config->idle_threshold_minutes.get(), Number::integer(3));
  EXPECT_EQ(config->usage_report_interval_seconds.get(), Number::integer(120));
  EXPECT_TRUE(config->offline_lock_enabled);
  EXPECT_EQ(config->offline_ttl_hours.get(), Number::integer(24));
  EXPECT_TRUE(config->is_in_allowed_period);
  EXPECT_FALSE(config->is_over_limit);
  EXPECT_EQ(config->remaining_minutes.get(), Number::integer(0));
  EXPECT_FALSE(config->paused);
  EXPECT_EQ(config->pauses_today, 0);
  EXPECT_EQ(config->pause_limit_per_day, 3);
  EXPECT_FALSE(config->tamper_detected);
  EXPECT_FALSE(config->_last_policy_fetch.get().has_value());
  // With no fetch time there is no age to measure, and the cache then counts as expired, not as
  // fresh.
  EXPECT_TRUE(config->_is_cache_expired());
  EXPECT_EQ(config->hardware_id(), testing::FAKE_HARDWARE_ID);
  EXPECT_EQ(config->get_state(), StateSnapshot{});
  EXPECT_TRUE(log.records().empty()) << "missing files are not worth a message";
}

TEST_F(AgentConfigTest, FilesAreWrittenByteForByte) {
  const auto config = load();
  config->backend_url.set("http://家长.example:8000");
  config->device_id.set("dev-42");
  config->target_username.set("小明");
  // Empty settings are left out of config.json: this key is absent from the expected text below,
  // which holds just the three settings that have a value.
  config->nas_username.set("");
  config->daily_limit.set(Number::real(90.5));
  config->remind_message.set("该休息了\n\"真的\"");
  config->dry_run = false;
  config->is_over_limit = true;
  // An empty remaining time is written as null, with its key kept. That differs from
  // max_pause_minutes, which is still unset here and does not appear in the file.
  config->remaining_minutes.set(std::nullopt);
  config->pauses_today = 2;
  config->paused = true;
  config->save_local();
  config->_save_cache();

  // Line ends are the platform's (CR LF on Windows); a "\n" inside a value stays an escape.
  EXPECT_EQ(read_file(dir / "config.json"),
            with_line_ends("{\n"
                           "  \"backend_url\": \"http://家长.example:8000\",\n"
                           "  \"device_id\": \"dev-42\",\n"
                           "  \"target_username\": \"小明\"\n"
                           "}"));
  // No policy was fetched in this test, so cached_at is the clock's time at saving. The comparison
  // is on the text, which also fixes key order, indentation, unescaped Chinese characters and
  // number forms: 90.5 keeps its fraction while 120 has none.
  EXPECT_EQ(read_file(dir / "policy_cache.json"),
            with_line_ends("{\n"
                           "  \"cached_at\": \"2025-03-01T10:04:05.123456+00:00\",\n"
                           "  \"pause_date\": \"2025-03-01\",\n"
                           "  \"paused\": true,\n"
                           "  \"pauses_today\": 2,\n"
                           "  \"daily_limit\": 90.5,\n"
                           "  \"allowed_start\": \"17:00\",\n"
                           "  \"allowed_end\": \"21:00\",\n"
                           "  \"target_username\": \"小明\",\n"
                           "  \"remind_before_minutes\": 5,\n"
                           "  \"remind_message\": \"该休息了\\n\\\"真的\\\"\",\n"
                           "  \"temp_extension_minutes\": 0,\n"
                           "  \"dry_run\": false,\n"
                           "  \"idle_threshold_minutes\": 3,\n"
                           "  \"usage_report_interval_seconds\": 120,\n"
                           "  \"offline_lock_enabled\": true,\n"
                           "  \"offline_ttl_hours\": 24,\n"
                           "  \"is_in_allowed_period\": true,\n"
                           "  \"is_over_limit\": true,\n"
                           "  \"remaining_minutes\": null\n"
                           "}"));
  // Whole-file writes leave no temporary files behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(path_to_utf8(entry.path().filename()));
  }
  // A directory iterator gives entries in no particular order, so the names are sorted before they
  // are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "policy_cache.json"}));
}

// Each value set here differs from its default, for example 120.5 against 120 minutes, so a match
// after the reload can only come from the file. The inner block destroys the first object before
// the second one reads.
TEST_F(AgentConfigTest, SavedPolicyReadsBackTheSame) {
  {
    const auto config = load();
    config->daily_limit.set(Number::real(120.5));
    config->temp_extension_minutes.set(Number::integer(15));
    config->remaining_minutes.set(Number::real(7.25));
    config->dry_run = false;
    config->is_in_allowed_period = false;
    config->remind_before_minutes = 12;
    config->remind_message.set("快去写作业");
    config->target_username.set("kid");
    // Only the cache is saved, not config.json, so the target user checked below must have come
    // through policy_cache.json.
    config->_save_cache();
  }
  const auto config = load();
  EXPECT_EQ(config->daily_limit.get(), Number::real(120.5));
  EXPECT_EQ(config->temp_extension_minutes.get(), Number::integer(15));
  EXPECT_EQ(config->remaining_minutes.get(), Number::real(7.25));
  EXPECT_FALSE(config->dry_run);
  EXPECT_FALSE(config->is_in_allowed_period);
  EXPECT_EQ(config->remind_before_minutes, 12);
  EXPECT_EQ(config->remind_message.get(), "快去写作业");
  EXPECT_EQ(config->target_username.get(), "kid");
  // No fetch time was set before saving, so the loaded one is the moment of the save, exact to the
  // microsecond.
  EXPECT_EQ(config->_last_policy_fetch.get(), at(2025, 3, 1, 10, 4, 5, 123456));
  EXPECT_FALSE(config->_is_cache_expired());
  EXPECT_EQ(log.count("Cached policy loaded"), 1);
}

TEST_F(AgentConfigTest, EveryCachedKeyIsReadBackAndWrittenOutAgain) {
  // A cache file with every key away from its default: loading it and saving it again must give
  // the same text, so no key is saved without being loaded (or loaded without being saved).
  const std::string written = with_line_ends(
      "{\n"
      "  \"cached_at\": \"2025-03-01T10:04:05.123456+00:00\",\n"
      "  \"pause_date\": \"2025-03-01\",\n"
      "  \"paused\": true,\n"
      "  \"pauses_today\": 2,\n"
      "  \"daily_limit\": 95.5,\n"
      "  \"allowed_start\": \"08:00\",\n"
      "  \"allowed_end\": \"22:30\",\n"
      "  \"target_username\": \"小明\",\n"
      "  \"remind_before_minutes\": 12,\n"
      "  \"remind_message\": \"快去写作业\",\n"
      "  \"temp_extension_minutes\": 15,\n"
      "  \"dry_run\": false,\n"
      "  \"idle_threshold_minutes\": 7,\n"
      "  \"usage_report_interval_seconds\": 60,\n"
      "  \"offline_lock_enabled\": false,\n"
      "  \"offline_ttl_hours\": 48,\n"
      "  \"is_in_allowed_period\": false,\n"
      "  \"is_over_limit\": true,\n"
      "  \"remaining_minutes\": 7.25,\n"
      "  \"max_pause_minutes\": 20\n"
      "}");
  // The texts can only match because cached_at equals the fixture's clock and pause_date is that
  // clock's service day. With an older pause_date the pause state would be dropped on loading and
  // saved as false and 0.
  write_cache(written);
  const auto config = load();
  // A member of the wrong type is skipped with a warning, so none here means that the whole file
  // was accepted.
  EXPECT_EQ(log.count("[WARNING]"), 0);
  config->_save_cache();
  EXPECT_EQ(read_file(dir / "policy_cache.json"), written);
}

// The longest pause comes with the policy: a whole number of minutes, or null or nothing for
// none (an older backend sends nothing); anything else is no limit, and said.
TEST_F(AgentConfigTest, TheLongestPauseIsTakenFromThePolicyAndKeptOffline) {
  struct Case {
    const char* member;  // the policy's member, "" for none
    int minutes;
    // Whether the member must be named in a warning. Null and a missing member both mean no limit
    // and pass silently, while 0, -5, 2.5 and the text "30" also end as no limit but are reported.
    bool complaint;
  };
  const std::vector<Case> cases = {
      {R"("max_pause_minutes": 30)", 30, false},  {R"("max_pause_minutes": 30.0)", 30, false},
      {R"("max_pause_minutes": null)", 0, false}, {"", 0, false},
      {R"("max_pause_minutes": 0)", 0, true},     {R"("max_pause_minutes": -5)", 0, true},
      {R"("max_pause_minutes": 2.5)", 0, true},   {R"("max_pause_minutes": "30")", 0, true},
  };
  // The folder is shared by all rows, so from the second row on the object starts from the cache
  // the previous row saved.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    log.clear();
    const auto config = load();
    // A value no row expects. Where 0 is expected it proves that accept_policy clears an old limit
    // instead of leaving it alone.
    config->max_pause_minutes = 99;
    // The separator is needed only when there is a member to add: the empty row gives
    // {"daily_limit": 60}, the first one {"daily_limit": 60, "max_pause_minutes": 30}.
    const std::string comma = std::string(c.member).empty() ? "" : ", ";
    const auto policy = Json::parse(std::string(R"({"daily_limit": 60)") + comma + c.member + "}");
    config->accept_policy(policy, platform.clock.utc_now());
    EXPECT_EQ(config->max_pause_minutes, c.minutes);
    EXPECT_EQ(log.contains("Ignoring policy member 'max_pause_minutes'"), c.complaint);
    // Goes through the cache as well, because a limit must hold after a restart without the
    // backend.
    config->_save_cache();
    const auto cached = Json::parse(read_file(dir / "policy_cache.json"));
    if (c.minutes > 0) {
      EXPECT_EQ(cached["max_pause_minutes"], c.minutes);
    } else {
      EXPECT_FALSE(cached.contains("max_pause_minutes")) << "no limit is no key";
    }
    EXPECT_EQ(load()->max_pause_minutes, c.minutes) << "read back from the cache";
  }
}

TEST_F(AgentConfigTest, LocalFileIsReadAndTheShareSecretNeverStoredInClear) {
  // Inside the raw strings the backslashes are JSON escapes: four read as two and two as one, so
  // update_source becomes a share path with two leading backslashes.
  write_config(R"({"backend_url": "https://p.example", "device_id": "d1", "update_source": )"
               R"("\\\\nas\\share", "nas_username": "admin", "nas_password": "old clear text", )"
               R"("unknown_key": 5})");
  const auto config = load();
  EXPECT_EQ(config->backend_url.get(), "https://p.example");
  EXPECT_EQ(config->device_id.get(), "d1");
  EXPECT_EQ(config->update_source.get(), "\\\\nas\\share");
  EXPECT_EQ(config->nas_username.get(), "admin");
  // A password that is not in encrypted form is taken as it stands, so a hand-written file works.
  // The next save replaces it with the encrypted form.
  EXPECT_EQ(config->nas_password.get(), "old clear text");
  EXPECT_EQ(log.count("Local configuration loaded"), 1);

  config->save_local();
  const std::string text = read_file(dir / "config.json");
  EXPECT_EQ(text.find("old clear text"), std::string::npos) << text;
  const auto saved = Json::parse(text);
  // Saving writes the known settings anew and does not merge into the old file, so a key the agent
  // does not know is lost at the first save.
  EXPECT_FALSE(saved.contains("unknown_key"));
  // Decrypting gives back the same text, so the saved value is the real password in protected form
  // and not just something without the clear text in it.
  EXPECT_EQ(decrypt(platform.secrets, saved["nas_password"].get<std::string>()), "old clear text");

  // Without protection the password is left out, never written in clear.
  platform.secrets.set_available(false);
  // The file still holds the encrypted password from the save before. This save drops that one
  // too, since it rewrites the whole file.
  config->save_local();
  const std::string unprotected = read_file(dir / "config.json");
  EXPECT_FALSE(Json::parse(unprotected).contains("nas_password")) << unprotected;
  EXPECT_EQ(unprotected.find("old clear text"), std::string::npos);
}

TEST_F(AgentConfigTest, PasswordOfAnotherAccountReadsAsEmpty) {
  // A protector with another identity, so the text it encrypts cannot be opened with the one in
  // platform.secrets.
  testing::FakeSecretProtector other("parent");
  write_config(R"({"nas_password": ")" + *encrypt(other, "theirs") + R"("})");
  // A password that cannot be decrypted becomes empty. Handing on the encrypted text would make
  // the agent try to sign in with it.
  EXPECT_EQ(load()->nas_password.get(), "");
  EXPECT_FALSE(log.contains("theirs"));
}

// Whatever makes the file unusable, the object is still built, with its defaults and one warning
// that gives the reason.
TEST_F(AgentConfigTest, UnreadableLocalFileKeepsDefaults) {
  struct Case {
    std::string content;
    std::string reason_fragment;
  };
  // The rows stand for different stages of reading. Exactly one mark is skipped, so a second one
  // is an error, a valid JSON array is refused because settings need an object, and in the last
  // row byte C3 opens a two-byte character that 28 cannot complete.
  const std::vector<Case> cases = {
      // A byte order mark is skipped (Notepad writes one), but what follows must still be JSON.
      {"\xEF\xBB\xBF{\"backend_url\": ", "parse error"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"backend_url\": \"http://x\"}", "byte-order mark"},
      {"{\"backend_url\": ", "parse error"},
      {"[\"backend_url\"]", "not hold a JSON object"},
      {"{\"backend_url\": \"\xC3\x28\"}", "UTF-8"},
  };
  for (const auto& c : cases) {
    log.clear();
    write_config(c.content);
    const auto config = load();
    EXPECT_EQ(config->backend_url.get(), "") << c.content;
    const auto records = log.records();
    // There is no cache file in this test and a missing file logs nothing, so the single record
    // must be about config.json. The assertion is fatal because the next lines index the list.
    ASSERT_EQ(records.size(), 1u) << c.content;
    EXPECT_EQ(records[0].level, logging::Level::warning);
    EXPECT_TRUE(records[0].message.starts_with("Failed to load config file: "))
        << records[0].message;
    EXPECT_NE(records[0].message.find(c.reason_fragment), std::string::npos) << records[0].message;
  }
}

// Notepad saves UTF-8 with a byte order mark at the start: config.json reads as its values. The
// policy cache is the agent's own file, written without one; a mark there is damage as before.
TEST_F(AgentConfigTest, ByteOrderMarkIsSkippedInTheConfigurationFileOnly) {
  write_config("\xEF\xBB\xBF{\"backend_url\": \"http://x\", \"device_id\": \"d-1\"}");
  write_cache("\xEF\xBB\xBF{\"daily_limit\": 90}");
  const auto config = load();
  EXPECT_EQ(config->backend_url.get(), "http://x");
  EXPECT_EQ(config->device_id.get(), "d-1");
  // The cache is refused as a whole: its 90 is not applied and the limit stays at the default of
  // 120.
  EXPECT_EQ(config->daily_limit.get().text(), "120");
  EXPECT_TRUE(log.contains("Failed to load cached policy: "))
      << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(log.contains("Failed to load config file: "));
}

// A wrong type costs only the member that has it. A true is not accepted as a number of hours, nor
// a number as a time of day, and no text is converted.
TEST_F(AgentConfigTest, ValueOfTheWrongTypeKeepsTheDefaultAndNamesTheKey) {
  write_config(R"({"backend_url": 42, "device_id": "d1", "target_username": null})");
  write_cache(R"({"daily_limit": "lots", "dry_run": "false", "allowed_end": 22, )"
              R"("is_over_limit": true, "remaining_minutes": null, "offline_ttl_hours": true})");
  const auto config = load();
  EXPECT_EQ(config->backend_url.get(), "");
  EXPECT_EQ(config->device_id.get(), "d1");
  EXPECT_EQ(config->daily_limit.get(), Number::integer(120));
  EXPECT_TRUE(config->dry_run) << "a text is not a boolean; dry-run stays on";
  EXPECT_EQ(config->allowed_end.get(), "21:00");
  EXPECT_EQ(config->offline_ttl_hours.get(), Number::integer(24));
  // Later keys are still applied, and null is a legitimate remaining time.
  EXPECT_TRUE(config->is_over_limit);
  EXPECT_FALSE(config->remaining_minutes.get().has_value());
  // The configuration's target_username is among the warnings because null is wrong for a text,
  // although null is accepted for the remaining time.
  for (const char* key : {"'backend_url'", "'target_username'", "'daily_limit'", "'dry_run'",
                          "'allowed_end'", "'offline_ttl_hours'"}) {
    EXPECT_TRUE(log.contains(std::string("[WARNING] Config: Ignoring ") + key)) << key;
  }
  EXPECT_FALSE(log.contains("'remaining_minutes'"));
  // Skipped members do not make the load a failure, so the success line still appears, once.
  EXPECT_EQ(log.count("Cached policy loaded"), 1);
}

// The presence of the key decides, not its content: an empty user in the policy is a real setting.
// An empty remind_message is treated the other way and keeps the default.
TEST_F(AgentConfigTest, EmptyCachedTargetUserReplacesTheConfiguredOne) {
  write_config(R"({"target_username": "kid"})");
  write_cache(R"({"target_username": ""})");
  EXPECT_EQ(load()->target_username.get(), "");
}

TEST_F(AgentConfigTest, MissingCachedTargetUserKeepsTheConfiguredOne) {
  write_config(R"({"target_username": "kid"})");
  write_cache(R"({"daily_limit": 60})");
  EXPECT_EQ(load()->target_username.get(), "kid");
}

// Pauses are counted per service day. With the clock on 1 March a pause_date of 28 February drops
// both the pause and its count, while the rest of the policy still applies.
TEST_F(AgentConfigTest, PauseStateOfAnotherServiceDayIsNotRestored) {
  write_cache(R"({"pause_date": "2025-02-28", "paused": true, "pauses_today": 2, )"
              R"("daily_limit": 90, "dry_run": false, "remind_message": ""})");
  const auto config = load();
  EXPECT_FALSE(config->paused);
  EXPECT_EQ(config->pauses_today, 0);
  EXPECT_EQ(config->daily_limit.get(), Number::integer(90));
  EXPECT_FALSE(config->dry_run);
  EXPECT_EQ(config->remind_message.get(), "时间快到了，请保存你的工作！") << "empty keeps default";
}

TEST_F(AgentConfigTest, PauseStateOfTodayIsRestoredByItsTruthValue) {
  // 23:30 UTC is already the next service day.
  platform.clock.set_utc(at(2025, 3, 1, 23, 30, 0));
  struct Case {
    // JSON text that is pasted into the file as it is, so the row R"("yes")" stores a string and
    // the row "1" a number.
    const char* paused;
    bool restored;
  };
  // Unlike dry_run, which must be a real boolean, paused goes by truth: a number other than zero
  // and a text that is not empty count as true; zero, null and the empty text as false.
  for (const Case& c : {Case{"1", true}, Case{R"("yes")", true}, Case{R"("")", false},
                        Case{"0", false}, Case{"null", false}}) {
    write_cache(std::string(R"({"pause_date": "2025-03-02", "paused": )") + c.paused +
                R"(, "pauses_today": "2"})");
    const auto config = load();
    EXPECT_EQ(config->paused, c.restored) << c.paused;
    // The count is stored as the text "2" and still read as 2, so this member is converted where
    // other numbers in the policy are refused.
    EXPECT_EQ(config->pauses_today, 2) << c.paused;
  }
}

// A count that cannot be converted ends the load, where a policy member of the wrong type is
// merely skipped. Members are applied one after another and not rolled back, so the object ends up
// with part of the file.
TEST_F(AgentConfigTest, PauseCountThatIsNoNumberStopsTheLoadThere) {
  write_cache(R"({"cached_at": "2025-03-01T09:00:00+00:00", "pause_date": "2025-03-01", )"
              R"("paused": true, "pauses_today": "abc", "daily_limit": 45, "dry_run": false})");
  const auto config = load();
  // Applied before the failure:
  EXPECT_EQ(config->_last_policy_fetch.get(), at(2025, 3, 1, 9, 0, 0));
  EXPECT_TRUE(config->paused);
  // Everything from the failing key on keeps its default:
  EXPECT_EQ(config->pauses_today, 0);
  EXPECT_EQ(config->daily_limit.get(), Number::integer(120));
  EXPECT_TRUE(config->dry_run);
  EXPECT_TRUE(log.contains("[WARNING] Config: Failed to load cached policy: "));
  // The success line comes after the last member, so a load that broke off does not report itself
  // as loaded.
  EXPECT_EQ(log.count("Cached policy loaded"), 0);
}

// The fetch time is read before the policy members, so a bad one leaves the limit at 120 although
// the file holds a valid 45.
TEST_F(AgentConfigTest, UnparsableCachedAtStopsTheLoad) {
  write_cache(R"({"cached_at": "yesterday", "daily_limit": 45})");
  const auto config = load();
  EXPECT_FALSE(config->_last_policy_fetch.get().has_value());
  EXPECT_EQ(config->daily_limit.get(), Number::integer(120));
  EXPECT_TRUE(log.contains("Failed to load cached policy: Invalid isoformat string: 'yesterday'"));
}

TEST_F(AgentConfigTest, CacheExpiresOnlyAfterTheWholeTimeToLive) {
  // The file names no lifetime, so the default of 24 hours applies, counted from 10:00:00 on 1
  // March.
  write_cache(R"({"cached_at": "2025-03-01T10:00:00+00:00"})");
  const auto config = load();
  struct Case {
    UtcTime now;
    bool expired;
    const char* why;
  };
  const std::vector<Case> cases = {
      {at(2025, 3, 2, 10, 0, 0), false, "exactly 24 hours is not yet expired"},
      {at(2025, 3, 2, 10, 0, 1), true, "one second more is"},
      {at(2025, 3, 1, 12, 0, 0), false, "two hours old"},
      {at(2025, 2, 27, 0, 0, 0), false, "a last fetch in the future never expires"},
  };
  for (const auto& c : cases) {
    // The age is worked out at each call, so one loaded object can be asked at several times just
    // by moving the clock.
    platform.clock.set_utc(c.now);
    EXPECT_EQ(config->_is_cache_expired(), c.expired) << c.why;
  }
  // The lifetime may be a fraction of an hour and takes effect at once: 1.5 hours from 10:00:00
  // end at 11:30:00, which still counts as valid, while 11:30:01 does not.
  config->offline_ttl_hours.set(Number::real(1.5));
  platform.clock.set_utc(at(2025, 3, 1, 11, 30, 0));
  EXPECT_FALSE(config->_is_cache_expired());
  platform.clock.set_utc(at(2025, 3, 1, 11, 30, 1));
  EXPECT_TRUE(config->_is_cache_expired());
}

// A saved fetch time centuries away from the clock is further off than the clock's own unit
// counts; the age must still come out right (and without overflow in the sanitizer build).
TEST_F(AgentConfigTest, CacheAgeHoldsForFetchTimesCenturiesAway) {
  struct Case {
    const char* cached_at;
    UtcTime now;
    bool expired;
  };
  // A 64-bit count of nanoseconds covers about 292 years on either side of 1970, roughly 1677 to
  // 2262. From 1700 to 2025 is 325 years, more than such a difference can hold, and a wrapped
  // result would turn negative and look like a fetch in the future. The last two rows pair one end
  // of that range with the clock's opposite limit.
  const std::vector<Case> cases = {
      {"1700-01-01T00:00:00+00:00", at(2025, 3, 1, 10, 0, 0), true},
      {"2262-04-11T23:47:16.854775+00:00", at(2025, 3, 1, 10, 0, 0), false},
      {"1677-09-21T00:12:43.145225+00:00", UtcTime::max(), true},
      {"2262-04-11T00:00:00.5+00:00", UtcTime::min(), false},
  };
  for (const auto& c : cases) {
    write_cache(std::string(R"({"cached_at": ")") + c.cached_at + R"("})");
    platform.clock.set_utc(c.now);
    const auto config = load();
    // A fetch time that failed to load would also count as expired, and the rows expecting true
    // would then pass for the wrong reason.
    ASSERT_TRUE(config->_last_policy_fetch.get().has_value()) << c.cached_at;
    EXPECT_EQ(config->_is_cache_expired(), c.expired) << c.cached_at;
  }
}

TEST_F(AgentConfigTest, UpdateStateChangesOnlyTheNamedSnapshotFields) {
  const auto config = load();
  config->update_state({.tamper_detected = true});
  StateSnapshot expected;
  expected.tamper_detected = true;
  EXPECT_EQ(config->get_state(), expected);

  // Naming remaining_minutes with an empty value sets it to null. Leaving the field out would keep
  // the present value, so the two cases must stay distinct.
  config->update_state({.dry_run = false,
                        .is_over_limit = true,
                        .remaining_minutes = std::optional<Number>(),
                        .is_in_allowed_period = false});
  // The tamper flag is still true from the first update, because the second one does not name it.
  expected = StateSnapshot{false, true, std::nullopt, false, true};
  EXPECT_EQ(config->get_state(), expected);
  EXPECT_FALSE(config->paused) << "nothing outside the snapshot changes";
}

TEST_F(AgentConfigTest, WriteFailuresAreLoggedAndChangeNothing) {
  // Loaded before the folders are put in place, so the log holds only what the two saves report.
  const auto config = load();
  // A folder in the place of each file makes both writes fail, even for root.
  std::filesystem::create_directory(dir / "config.json");
  std::filesystem::create_directory(dir / "policy_cache.json");
  config->backend_url.set("http://x");
  config->save_local();
  config->_save_cache();
  // The levels differ: losing the local settings is an error, losing the cached policy only a
  // warning. Neither save throws, so the caller carries on with the values in memory.
  EXPECT_TRUE(log.contains("[ERROR] Config: Failed to save config: "));
  EXPECT_TRUE(log.contains("[WARNING] Config: Failed to save cached policy: "));
  EXPECT_EQ(config->backend_url.get(), "http://x");
}

// Two threads save while a third keeps changing what is saved. A file torn between two writes, or
// a text read while it changes, would show as JSON that does not parse or has the wrong number of
// keys.
TEST_F(AgentConfigTest, ConcurrentSavesNeverInterleave) {
  const auto config = load();
  std::atomic<bool> go{true};
  std::thread writer_a([&] {
    for (int i = 0; i < 50; ++i)
      config->_save_cache();
  });
  std::thread writer_b([&] {
    for (int i = 0; i < 50; ++i)
      config->save_local();
  });
  std::thread changer([&] {
    for (int i = 0; go; ++i) {
      // The length runs from 0 to 199 and starts over, so successive cache files differ in size
      // and a mixture of two would leave surplus text behind.
      config->remind_message.set(std::string(static_cast<std::size_t>(i % 200), 'x'));
      config->update_state({.is_over_limit = i % 2 == 0});
    }
  });
  testing::join_within(writer_a, "the policy writer");
  testing::join_within(writer_b, "the config writer");
  // Cleared only after both writers have finished, so the changes go on for as long as there are
  // saves.
  go = false;
  testing::join_within(changer, "the changer");
  // The cache has 19 keys when no longest pause is set; with a limit, max_pause_minutes would be
  // the twentieth.
  EXPECT_EQ(Json::parse(read_file(dir / "policy_cache.json")).size(), 19u);
  EXPECT_TRUE(Json::parse(read_file(dir / "config.json")).is_object());
}

// Each override sits in a block of its own, so it has ended before the next one begins.
TEST(ConfigDirTest, FollowsTheEnvironment) {
  {
    EnvOverride relative("HALVENOR_CONFIG_DIR", "relative/dir");
    EXPECT_EQ(default_config_dir(), std::filesystem::path("relative/dir"));
  }
  {
    // The variable is UTF-8 text; the folder name must survive into the path whatever the
    // system's code page is.
    EnvOverride non_ascii("HALVENOR_CONFIG_DIR", "家长/配置");
    EXPECT_EQ(default_config_dir(), std::filesystem::path(u8"家长/配置"));
  }
  {
    EnvOverride empty("HALVENOR_CONFIG_DIR", "");
    // An empty variable counts as set and means the working directory; only a missing one leads to
    // the .halvenor folder.
    EXPECT_EQ(default_config_dir(), std::filesystem::path("."));
  }
  {
    EnvOverride unset("HALVENOR_CONFIG_DIR", std::nullopt);
    // Just the last part is compared, since the folder above it depends on the machine and the
    // account.
    EXPECT_EQ(default_config_dir().filename(), ".halvenor");
  }
}

TEST(ConfigDirTest, RelativeDirectoryIsCreatedBelowTheWorkingDirectory) {
  TempDir dir;
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow. That has to happen before the temporary folder is removed, because Windows does not
  // delete a folder that is a current directory.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    FakePlatform platform;
    LogCapture log;
    // Neither "nested" nor "conf" exists yet, so both levels have to be created for the file to
    // appear.
    AgentConfig config(platform.services, "nested/conf");
    config.save_local();
  }
  std::filesystem::current_path(previous);
  EXPECT_TRUE(std::filesystem::exists(dir / "nested" / "conf" / "config.json"));
}

}  // namespace
}  // namespace halvenor
