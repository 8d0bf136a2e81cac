// One storage suite that both databases pass: SQLite in a temporary folder, and a fresh database
// on the private PostgreSQL that CTest starts for the run.

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "server/postgres_database.h"
#include "storage_postgres.h"
#include "storage_sqlite.h"
#include "support/temp_dir.h"

namespace halvenor::server {
namespace {

// The parameter of the suite: every TEST_P below runs once for each value.
enum class Kind { sqlite, postgres };

// A database of one kind, made empty for the test, and the storage opened on it.
class StorageTest : public ::testing::TestWithParam<Kind> {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test meets a null storage_
  // because PostgreSQL was not available.
  void SetUp() override {
    if (GetParam() == Kind::postgres) {
      postgres_ = std::make_unique<testing::PostgresDatabase>();
      ASSERT_TRUE(postgres_->available()) << postgres_->reason();
    }
    storage_ = open();
  }

  // Another storage on the same database, as a second server process would have.
  std::unique_ptr<Storage> open() {
    // Each call uses the same connection string or the same file, which is why a change made
    // through one storage can be looked for through another.
    if (GetParam() == Kind::postgres) {
      return open_postgres_storage(postgres_->connection());
    }
    return open_sqlite_storage(dir_ / "data" / "halvenor.db");
  }

  // The name, user and time are fixed, so tests can compare against "KIDS-PC", "xiaoming" and
  // 1000. The identifier is a proposal that counts when the hardware is new.
  Device register_one(const std::string& hardware_id, const std::string& new_id = "dev-a") {
    return storage_->register_device(hardware_id, "KIDS-PC", "xiaoming", new_id, 1000);
  }

  // Members are destroyed from the last to the first: the storage closes before the PostgreSQL
  // database and the folder it lives in go away.
  testing::TempDir dir_;
  std::unique_ptr<testing::PostgresDatabase> postgres_;
  std::unique_ptr<Storage> storage_;
};

TEST_P(StorageTest, ADeviceRegisteredAgainKeepsItsIdentityAndTakesItsNewName) {
  const Device first = register_one("hw-1", "dev-a");
  EXPECT_EQ(first.device_id, "dev-a");
  EXPECT_EQ(first.hardware_id, "hw-1");
  EXPECT_EQ(first.device_name, "KIDS-PC");
  EXPECT_EQ(first.target_username, "xiaoming");
  EXPECT_EQ(first.registered_at, 1000);
  EXPECT_FALSE(first.last_heartbeat_at.has_value());

  // Everything but the hardware identifier differs from the first call. The new name is taken,
  // while the proposed "dev-b", the empty user and the time 2000 leave the stored values as they
  // were.
  const Device again = storage_->register_device("hw-1", "NEW-NAME", "", "dev-b", 2000);
  EXPECT_EQ(again.device_id, "dev-a");
  EXPECT_EQ(again.device_name, "NEW-NAME");
  EXPECT_EQ(again.target_username, "xiaoming") << "an empty user name does not erase the known one";
  EXPECT_EQ(again.registered_at, 1000);

  register_one("hw-2", "dev-c");
  const auto all = storage_->devices();
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[0].device_id, "dev-a");
  EXPECT_EQ(all[1].device_id, "dev-c");
  EXPECT_EQ(storage_->device_by_hardware_id("hw-2")->device_id, "dev-c");
  EXPECT_EQ(storage_->device_by_id("dev-c")->hardware_id, "hw-2");
  EXPECT_FALSE(storage_->device_by_hardware_id("hw-3").has_value());
  EXPECT_FALSE(storage_->device_by_id("dev-z").has_value());
}

// Either proposed identifier may win the race. What must hold is that both callers are told the
// same one and a single row remains.
TEST_P(StorageTest, TwoServersRegisteringOneDeviceAtOnceGiveItOneIdentity) {
  auto second = open();
  // Sized before the thread starts, so each side writes an element of its own and the vector never
  // reallocates; join() comes before either is read.
  std::vector<std::string> ids(2);
  std::thread other(
      [&] { ids[1] = second->register_device("hw-race", "PC", "", "dev-two", 1).device_id; });
  ids[0] = storage_->register_device("hw-race", "PC", "", "dev-one", 1).device_id;
  other.join();
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(storage_->devices().size(), 1U);
}

TEST_P(StorageTest, AHeartbeatRecordsItsMomentAndAUserNameOnlyWhenOneIsGiven) {
  register_one("hw-1");
  storage_->record_heartbeat("dev-a", 5000, "");
  auto device = storage_->device_by_id("dev-a");
  EXPECT_EQ(device->last_heartbeat_at, 5000);
  EXPECT_EQ(device->target_username, "xiaoming");
  storage_->record_heartbeat("dev-a", 5030, "xiaohong");
  device = storage_->device_by_id("dev-a");
  EXPECT_EQ(device->last_heartbeat_at, 5030);
  EXPECT_EQ(device->target_username, "xiaohong");
}

// Compares whole policies, so a field lost on the way to the database or back fails the test. The
// values set cover a number, a period of one weekday slot, a flag and an optional left empty.
TEST_P(StorageTest, APolicyIsTheDefaultsUntilTheParentSetsOne) {
  register_one("hw-1");
  EXPECT_EQ(storage_->policy("dev-a"), DevicePolicy{});
  DevicePolicy policy;
  policy.daily_limit = 45;
  policy.periods[2] = {"07:30", "08:15"};
  policy.dry_run = false;
  policy.max_pause_minutes.reset();
  storage_->set_policy("dev-a", policy);
  EXPECT_EQ(storage_->policy("dev-a"), policy);
  policy.daily_limit = 50;
  storage_->set_policy("dev-a", policy);
  EXPECT_EQ(open()->policy("dev-a").daily_limit, 50) << "a second server sees the change";
}

// A report carries the day's total so far, not an increment. After 12.5, 10 and 12.5 the day
// stands at 12.5 rather than 35, and a later 13.25 raises it to 13.25. Repeated or late reports
// therefore do no harm.
TEST_P(StorageTest, ADaysUsageOnlyGrows) {
  register_one("hw-1");
  storage_->record_usage("dev-a", "2026-12-18", 12.5);
  storage_->record_usage("dev-a", "2026-12-18", 10);  // a late replay of an older total
  storage_->record_usage("dev-a", "2026-12-18", 12.5);
  storage_->record_usage("dev-a", "2026-12-17", 90);
  storage_->record_usage("dev-a", "2026-12-11", 5);
  // Both ends of the range count: 12 to 18 December is seven days, so the entry of the 11th stays
  // out. Days without a report are absent from the map instead of being zero.
  const auto week = storage_->usage_between("dev-a", "2026-12-12", "2026-12-18");
  EXPECT_EQ(week, (std::map<std::string, double>{{"2026-12-17", 90}, {"2026-12-18", 12.5}}));
  storage_->record_usage("dev-a", "2026-12-18", 13.25);
  EXPECT_EQ(storage_->usage_between("dev-a", "2026-12-18", "2026-12-18").at("2026-12-18"), 13.25);
  EXPECT_TRUE(storage_->usage_between("dev-b", "2026-12-12", "2026-12-18").empty());
}

TEST_P(StorageTest, AnExtensionIsDecidedOnceAndItsGrantCountsForItsDay) {
  register_one("hw-1");
  register_one("hw-2", "dev-b");
  const auto first = storage_->add_extension_request("dev-a", "2026-12-18", 15, 100);
  const auto second = storage_->add_extension_request("dev-a", "2026-12-18", 15, 200);
  const auto other = storage_->add_extension_request("dev-b", "2026-12-18", 30, 300);
  EXPECT_LT(first, second);

  // An empty device identifier means all devices, just as std::nullopt for the status, further
  // down, means any status.
  const auto pending = storage_->extension_requests(ExtensionStatus::pending, "", 10);
  ASSERT_EQ(pending.size(), 3U);
  EXPECT_EQ(pending[0].id, other) << "newest first";
  EXPECT_EQ(pending[2].id, first);
  EXPECT_EQ(pending[2].requested_minutes, 15);
  EXPECT_EQ(pending[2].day, "2026-12-18");
  EXPECT_EQ(pending[2].requested_at, 100);

  // The parent may grant other than what was asked: 15 minutes requested, 20 granted.
  EXPECT_TRUE(storage_->decide_extension(first, ExtensionStatus::approved, 20, 400));
  // The refused second decision must also change nothing; the checks on "decided" below still find
  // approved, 20 minutes and time 400.
  EXPECT_FALSE(storage_->decide_extension(first, ExtensionStatus::denied, 0, 401))
      << "decided already";
  EXPECT_TRUE(storage_->decide_extension(second, ExtensionStatus::approved, 10, 402));
  // The 99 is there to show that minutes passed along with a denial are stored as 0.
  EXPECT_TRUE(storage_->decide_extension(other, ExtensionStatus::denied, 99, 403));
  EXPECT_FALSE(storage_->decide_extension(999999, ExtensionStatus::approved, 5, 404));

  // 20 from the first request and 10 from the second; the sum is kept apart by device and by day.
  EXPECT_EQ(storage_->granted_minutes("dev-a", "2026-12-18"), 30);
  EXPECT_EQ(storage_->granted_minutes("dev-a", "2026-12-19"), 0);
  EXPECT_EQ(storage_->granted_minutes("dev-b", "2026-12-18"), 0) << "a denial grants nothing";

  const auto decided = storage_->extension_request(first);
  ASSERT_TRUE(decided.has_value());
  EXPECT_EQ(decided->status, ExtensionStatus::approved);
  EXPECT_EQ(decided->granted_minutes, 20);
  EXPECT_EQ(decided->decided_at, 400);
  EXPECT_EQ(storage_->extension_request(other)->granted_minutes, 0);
  EXPECT_FALSE(storage_->extension_request(999999).has_value());

  EXPECT_TRUE(storage_->extension_requests(ExtensionStatus::pending, "", 10).empty());
  // With a limit of 1 the newer of the device's two requests is returned, so the order is applied
  // before the cut.
  const auto of_a = storage_->extension_requests(std::nullopt, "dev-a", 1);
  ASSERT_EQ(of_a.size(), 1U);
  EXPECT_EQ(of_a[0].id, second);
}

// Three events with a limit of two: those received at 30 and 20 remain and the oldest is cut. The
// detail is plain text to the storage, which must return quotes and Chinese characters unchanged
// and accept an empty string.
TEST_P(StorageTest, AbnormalEventsComeNewestFirstUpToTheLimit) {
  register_one("hw-1");
  storage_->add_abnormal_event("dev-a", "time_tamper", R"({"delta_seconds": 3600})", 10);
  storage_->add_abnormal_event("dev-a", "time_tamper", "时钟 \"改\"", 20);
  storage_->add_abnormal_event("dev-a", "other", "", 30);
  const auto events = storage_->abnormal_events(2);
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].event_type, "other");
  EXPECT_EQ(events[1].detail, "时钟 \"改\"");
  EXPECT_EQ(events[1].received_at, 20);
  EXPECT_EQ(events[1].device_id, "dev-a");
}

// The return value tells a server whether its own hash was the one stored. The loser of the race
// gets false and must use the hash already there.
TEST_P(StorageTest, TheAdministratorPasswordIsSetOnceForEveryServer) {
  EXPECT_FALSE(storage_->admin_password_hash().has_value());
  auto second = open();
  EXPECT_TRUE(storage_->set_admin_password_hash_if_absent("$argon2id$first"));
  EXPECT_FALSE(second->set_admin_password_hash_if_absent("$argon2id$second"));
  EXPECT_EQ(second->admin_password_hash(), "$argon2id$first");
}

TEST_P(StorageTest, ASessionLastsUntilItExpiresOrIsDeletedOnEveryServer) {
  storage_->create_session("hash-1", "csrf-1", 1000);
  storage_->create_session("hash-2", "csrf-2", 5000);
  auto second = open();
  // The expiry moment itself is outside the session: with expires_at 1000 it is found at 999 and
  // gone at 1000.
  const auto found = second->session("hash-1", 999);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->csrf_token, "csrf-1");
  EXPECT_EQ(found->expires_at, 1000);
  EXPECT_FALSE(second->session("hash-1", 1000).has_value()) << "expired";
  EXPECT_FALSE(second->session("hash-3", 0).has_value());
  second->delete_session("hash-2");
  // Asked at time 0, long before the expiry at 5000, so only the deletion can explain the missing
  // session.
  EXPECT_FALSE(storage_->session("hash-2", 0).has_value());
}

TEST_P(StorageTest, WrongPasswordsAreCountedPerClientUntilCleared) {
  EXPECT_EQ(storage_->login_failures("10.0.0.2").count, 0);
  storage_->record_login_failure("10.0.0.2", 100);
  storage_->record_login_failure("10.0.0.2", 130);
  storage_->record_login_failure("10.0.0.3", 140);
  auto second = open();
  // Two failures at 100 and 130 give a count of 2 and the later time. The third belongs to another
  // address and outlasts the clearing of this one.
  const LoginFailures failures = second->login_failures("10.0.0.2");
  EXPECT_EQ(failures.count, 2);
  EXPECT_EQ(failures.last_at, 130);
  second->clear_login_failures("10.0.0.2");
  EXPECT_EQ(storage_->login_failures("10.0.0.2").count, 0);
  EXPECT_EQ(storage_->login_failures("10.0.0.3").count, 1);
}

TEST_P(StorageTest, OpeningAgainKeepsEverythingStored) {
  register_one("hw-1");
  storage_->record_usage("dev-a", "2026-12-18", 7);
  // Closes the first storage before the next opens, so what is read afterwards must come from the
  // database and not from memory.
  storage_.reset();
  storage_ = open();
  EXPECT_EQ(storage_->device_by_hardware_id("hw-1")->device_id, "dev-a");
  EXPECT_EQ(storage_->usage_between("dev-a", "2026-12-18", "2026-12-18").at("2026-12-18"), 7);
}

INSTANTIATE_TEST_SUITE_P(Databases, StorageTest, ::testing::Values(Kind::sqlite, Kind::postgres),
                         [](const auto& test_case) {
                           // These become the last part of each test's name. GoogleTest accepts
                           // letters, digits and underscores there.
                           return std::string(test_case.param == Kind::sqlite ? "SQLite"
                                                                              : "PostgreSQL");
                         });

// A database written by a newer server is not touched: its tables may mean something else.
TEST(SqliteStorage, ADatabaseOfANewerSchemaIsRefused) {
  testing::TempDir dir;
  const auto file = dir / "halvenor.db";
  // Creates the schema. The block after it proves that the same file opens again and takes writes,
  // so the refusal at the end comes from the version number alone.
  open_sqlite_storage(file).reset();
  {
    auto storage = open_sqlite_storage(file);
    storage->register_device("hw-1", "PC", "", "dev-a", 1);
  }
  // Raised by hand, as a later version would leave it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The test's own connection is closed first, so it cannot be what makes the next open fail.
  sqlite3_close(db);
  try {
    open_sqlite_storage(file);
    // Reached when nothing was thrown. FAIL() records the failure and returns from the test; it
    // does not throw, so the handler below cannot swallow it.
    FAIL() << "opened a database of schema version 99";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("schema version 99"), std::string::npos) << e.what();
  }
}

TEST(SqliteStorage, AFileThatIsNotADatabaseIsRefusedWithTheReason) {
  testing::TempDir dir;
  // SQLite does not look at a file's contents until it first reads from it, so the refusal depends
  // on open_sqlite_storage using the database before it returns.
  testing::write_file(dir / "halvenor.db", std::string(4096, 'x'));
  try {
    open_sqlite_storage(dir / "halvenor.db");
    FAIL() << "opened a file of 'x'";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace halvenor::server
