/*
 * Keeps devices, policies, usage, extension requests, events, sessions and login failures in one
 * SQLite file, over a single connection that threads share. Opening configures the connection and
 * brings the schema up to date before a caller can use the object. After that an operation takes
 * the mutex, prepares a statement, binds its values, steps through it and lets the destructor
 * finalise it. Where several statements must succeed together they run in a Transaction, declared
 * after the lock so that a rollback still happens under it. A statement that fails surfaces as
 * StorageError.
 */
#include "storage_sqlite.h"

#include <sqlite3.h>

#include <mutex>
#include <system_error>
#include <utility>

#include "storage_schema.h"

namespace halvenor::server {

namespace {

// One prepared statement, finalised when it goes; values are bound and read by position.
class Statement {
 public:
  // When preparing fails SQLite leaves statement_ null, so throwing here leaks nothing although
  // the destructor will not run.
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement_, nullptr) !=
        SQLITE_OK) {
      throw StorageError("cannot prepare a statement: " + std::string(sqlite3_errmsg(db)));
    }
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1, while the columns read below count from 0. SQLITE_TRANSIENT makes
  // SQLite copy the bytes at once, so a temporary string may be bound and be gone before the first
  // step.
  Statement& bind(int at, const std::string& text) {
    check(sqlite3_bind_text(statement_, at, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int at, std::int64_t number) {
    check(sqlite3_bind_int64(statement_, at, number));
    return *this;
  }
  // Without this overload an int argument would be ambiguous, as it converts equally well to
  // std::int64_t and to double.
  Statement& bind(int at, int number) { return bind(at, static_cast<std::int64_t>(number)); }
  Statement& bind(int at, double number) {
    check(sqlite3_bind_double(statement_, at, number));
    return *this;
  }

  // True while there is a row to read.
  bool step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) {
      return true;
    }
    if (result == SQLITE_DONE) {
      return false;
    }
    // Results other than a row or the end throw, including a lock still held by another connection
    // when the busy timeout runs out.
    throw StorageError(sqlite3_errmsg(db_));
  }
  // For statements whose rows do not matter: stepping to the end is what makes an INSERT, UPDATE
  // or DELETE take effect.
  void run() {
    while (step()) {
    }
  }

  // NULL reads as an empty string. The length is asked for after the text, so it counts the UTF-8
  // bytes just fetched, and text with embedded zero bytes stays whole.
  std::string text(int column) const {
    const auto* bytes = sqlite3_column_text(statement_, column);
    return bytes == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char*>(bytes),
                             static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  }
  std::int64_t whole(int column) const { return sqlite3_column_int64(statement_, column); }
  double real(int column) const { return sqlite3_column_double(statement_, column); }
  // Ask this before reading the column: whole() turns NULL into 0, and SQLite leaves the type
  // undefined once a value has been converted.
  bool is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

 private:
  void check(int result) const {
    if (result != SQLITE_OK) {
      throw StorageError(sqlite3_errmsg(db_));
    }
  }
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

void execute(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw StorageError(text);
  }
}

// BEGIN IMMEDIATE … COMMIT around one operation; a throw rolls back.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at the start, so what is read inside the transaction cannot be
  // changed by another process before the writes. If BEGIN throws, the destructor does not run and
  // there is nothing to roll back.
  explicit Transaction(sqlite3* db) : db_(db) { execute(db_, "BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!committed_) {
      // The result is ignored because a destructor that runs during unwinding must not throw.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    execute(db_, "COMMIT");
    // Set only after COMMIT has succeeded, so a failed commit is still rolled back.
    committed_ = true;
  }

 private:
  sqlite3* db_;
  bool committed_ = false;
};

// device_of reads these by position, so the list and the indexes there must change together.
const char* kDeviceColumns =
    "device_id, hardware_id, device_name, target_username, registered_at, last_heartbeat_at";

Device device_of(const Statement& row) {
  Device device;
  device.device_id = row.text(0);
  device.hardware_id = row.text(1);
  device.device_name = row.text(2);
  device.target_username = row.text(3);
  device.registered_at = row.whole(4);
  // A device that has registered but sent no heartbeat has NULL here, and the field is left unset
  // so that it is not mistaken for time 0.
  if (!row.is_null(5)) {
    device.last_heartbeat_at = row.whole(5);
  }
  return device;
}

// The same bond holds between this list and the positions in extension_of.
const char* kExtensionColumns =
    "id, device_id, day, requested_minutes, status, granted_minutes, requested_at, decided_at";

ExtensionRequest extension_of(const Statement& row) {
  ExtensionRequest request;
  request.id = row.whole(0);
  request.device_id = row.text(1);
  request.day = row.text(2);
  request.requested_minutes = static_cast<int>(row.whole(3));
  request.status = extension_status_named(row.text(4));
  request.granted_minutes = static_cast<int>(row.whole(5));
  request.requested_at = row.whole(6);
  // The decision time is NULL until decide_extension fills it in.
  if (!row.is_null(7)) {
    request.decided_at = row.whole(7);
  }
  return request;
}

class SqliteStorage final : public Storage {
 public:
  explicit SqliteStorage(const std::filesystem::path& file) {
    std::error_code error;
    if (file.has_parent_path()) {
      // A failure here is not reported on its own: if the directory is missing, the open below
      // fails and gives the reason.
      std::filesystem::create_directories(file.parent_path(), error);
    }
    if (sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      // SQLite normally hands back a connection even when opening fails. It carries the error text
      // and has to be closed, so the reason is copied first; a null handle means it could not be
      // allocated.
      const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw StorageError("cannot open " + file.string() + ": " + reason);
    }
    // A constructor that throws runs no destructor: the connection is closed here then.
    try {
      // Set first, so that the statements after it, and migrate() above all, wait up to 5000 ms
      // for another process's lock before failing.
      sqlite3_busy_timeout(db_, 5000);
      execute(db_, "PRAGMA journal_mode=WAL");
      // In WAL mode a commit with NORMAL survives a crash of the process, and a power cut loses
      // at most the last commits: a heartbeat or a report the agent sends again.
      execute(db_, "PRAGMA synchronous=NORMAL");
      // SQLite sets this per connection and ignores it inside a transaction, so it comes before
      // migrate(). With it on, storing a policy, usage, request or event for an unknown device
      // throws.
      execute(db_, "PRAGMA foreign_keys=ON");
      migrate();
    } catch (...) {
      sqlite3_close(db_);
      db_ = nullptr;
      throw;
    }
  }
  ~SqliteStorage() override { sqlite3_close(db_); }

  Device register_device(const std::string& hardware_id, const std::string& device_name,
                         const std::string& target_username, const std::string& new_device_id,
                         std::int64_t now) override {
    std::lock_guard guard(mutex_);
    Transaction transaction(db_);
    // The hardware id decides identity. When it is already known, the row keeps its device_id and
    // registered_at, new_device_id goes unused, and the name is replaced. An empty username keeps
    // the stored one: "anna" followed by "" stays "anna".
    Statement(db_,
              "INSERT INTO devices (device_id, hardware_id, device_name, target_username,"
              " registered_at) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (hardware_id) DO UPDATE"
              " SET device_name = excluded.device_name, target_username = CASE WHEN"
              " excluded.target_username <> '' THEN excluded.target_username ELSE"
              " devices.target_username END")
        .bind(1, new_device_id)
        .bind(2, hardware_id)
        .bind(3, device_name)
        .bind(4, target_username)
        .bind(5, now)
        .run();
    // The row is read back because the device_id in force may be an older one than the caller
    // offered. Doing it inside the transaction keeps other writers out in between.
    Statement row(db_,
                  std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE hardware_id = ?1");
    row.bind(1, hardware_id);
    if (!row.step()) {
      throw StorageError("a registered device is not there");
    }
    Device device = device_of(row);
    transaction.commit();
    return device;
  }

  std::optional<Device> device_by_hardware_id(const std::string& hardware_id) override {
    return device_where("hardware_id", hardware_id);
  }
  std::optional<Device> device_by_id(const std::string& device_id) override {
    return device_where("device_id", device_id);
  }

  std::vector<Device> devices() override {
    std::lock_guard guard(mutex_);
    // position grows with each new row and registering again does not change it, so devices keep
    // the order in which they were first registered.
    Statement rows(db_,
                   std::string("SELECT ") + kDeviceColumns + " FROM devices ORDER BY position");
    std::vector<Device> all;
    while (rows.step()) {
      all.push_back(device_of(rows));
    }
    return all;
  }

  void record_heartbeat(const std::string& device_id, std::int64_t at,
                        const std::string& target_username) override {
    std::lock_guard guard(mutex_);
    // As in register_device, an empty username leaves the stored one alone. An unknown device_id
    // matches no row and passes without an error.
    Statement(db_,
              "UPDATE devices SET last_heartbeat_at = ?2, target_username = CASE WHEN ?3 <> ''"
              " THEN ?3 ELSE target_username END WHERE device_id = ?1")
        .bind(1, device_id)
        .bind(2, at)
        .bind(3, target_username)
        .run();
  }

  DevicePolicy policy(const std::string& device_id) override {
    std::string body;
    {
      // The inner block ends the lock and the statement before the JSON is parsed, so other
      // threads do not wait for that work.
      std::lock_guard guard(mutex_);
      Statement row(db_, "SELECT body FROM policies WHERE device_id = ?1");
      row.bind(1, device_id);
      if (!row.step()) {
        return DevicePolicy{};
      }
      body = row.text(0);
    }
    return stored_policy(body);
  }

  void set_policy(const std::string& device_id, const DevicePolicy& policy) override {
    // The text is built before the lock is taken, for the same reason. It replaces the stored
    // policy as a whole; nothing is merged.
    const std::string body = stored_policy_text(policy);
    std::lock_guard guard(mutex_);
    Statement(db_,
              "INSERT INTO policies (device_id, body) VALUES (?1, ?2) ON CONFLICT (device_id)"
              " DO UPDATE SET body = excluded.body")
        .bind(1, device_id)
        .bind(2, body)
        .run();
  }

  void record_usage(const std::string& device_id, const std::string& day,
                    double total_minutes) override {
    std::lock_guard guard(mutex_);
    // The total for a day can only grow, so a late or repeated report does no harm: 40 minutes
    // followed by 35 stays at 40, and 50 then raises it. Reports are running totals and are not
    // added up.
    Statement(db_,
              "INSERT INTO usage_days (device_id, day, total_minutes) VALUES (?1, ?2, ?3)"
              " ON CONFLICT (device_id, day) DO UPDATE SET total_minutes ="
              " max(usage_days.total_minutes, excluded.total_minutes)")
        .bind(1, device_id)
        .bind(2, day)
        .bind(3, total_minutes)
        .run();
  }

  std::map<std::string, double> usage_between(const std::string& device_id,
                                              const std::string& first_day,
                                              const std::string& last_day) override {
    std::lock_guard guard(mutex_);
    // Both ends are included. Days are compared as text, so their format must sort in date order.
    // Days without a report are absent from the map, not zero.
    Statement rows(db_,
                   "SELECT day, total_minutes FROM usage_days WHERE device_id = ?1 AND day >= ?2"
                   " AND day <= ?3");
    rows.bind(1, device_id).bind(2, first_day).bind(3, last_day);
    std::map<std::string, double> days;
    while (rows.step()) {
      days[rows.text(0)] = rows.real(1);
    }
    return days;
  }

  std::int64_t add_extension_request(const std::string& device_id, const std::string& day,
                                     int requested_minutes, std::int64_t at) override {
    std::lock_guard guard(mutex_);
    Statement(db_,
              "INSERT INTO extension_requests (device_id, day, requested_minutes, status,"
              " granted_minutes, requested_at) VALUES (?1, ?2, ?3, 'pending', 0, ?4)")
        .bind(1, device_id)
        .bind(2, day)
        .bind(3, requested_minutes)
        .bind(4, at)
        .run();
    // The id column is SQLite's rowid. The value belongs to the connection, so it must be read
    // while the lock still keeps other inserts out.
    return sqlite3_last_insert_rowid(db_);
  }

  std::vector<ExtensionRequest> extension_requests(std::optional<ExtensionStatus> status,
                                                   const std::string& device_id,
                                                   int limit) override {
    std::lock_guard guard(mutex_);
    // An empty string switches a filter off, which lets one statement serve all four combinations.
    // Ids rise with each insert, so descending order puts the newest first and the limit drops the
    // oldest.
    Statement rows(db_, std::string("SELECT ") + kExtensionColumns +
                            " FROM extension_requests WHERE (?1 = '' OR status = ?1) AND"
                            " (?2 = '' OR device_id = ?2) ORDER BY id DESC LIMIT ?3");
    rows.bind(1, status ? std::string(extension_status_name(*status)) : std::string())
        .bind(2, device_id)
        .bind(3, limit);
    std::vector<ExtensionRequest> found;
    while (rows.step()) {
      found.push_back(extension_of(rows));
    }
    return found;
  }

  std::optional<ExtensionRequest> extension_request(std::int64_t id) override {
    std::lock_guard guard(mutex_);
    Statement row(
        db_, std::string("SELECT ") + kExtensionColumns + " FROM extension_requests WHERE id = ?1");
    row.bind(1, id);
    if (!row.step()) {
      return std::nullopt;
    }
    return extension_of(row);
  }

  bool decide_extension(std::int64_t id, ExtensionStatus decision, int granted,
                        std::int64_t at) override {
    std::lock_guard guard(mutex_);
    // Only a pending request can be decided, so the first decision stands. Of two calls for the
    // same id, the second matches no row and returns false, as does an unknown id.
    Statement(db_,
              "UPDATE extension_requests SET status = ?2, granted_minutes = ?3, decided_at = ?4"
              " WHERE id = ?1 AND status = 'pending'")
        .bind(1, id)
        .bind(2, std::string(extension_status_name(decision)))
        .bind(3, decision == ExtensionStatus::approved ? granted : 0)
        .bind(4, at)
        .run();
    // The change count is per connection too, so it is read under the same lock as the update.
    return sqlite3_changes(db_) == 1;
  }

  int granted_minutes(const std::string& device_id, const std::string& day) override {
    std::lock_guard guard(mutex_);
    Statement row(db_,
                  "SELECT COALESCE(SUM(granted_minutes), 0) FROM extension_requests WHERE"
                  " device_id = ?1 AND day = ?2 AND status = 'approved'");
    row.bind(1, device_id).bind(2, day);
    // An aggregate without GROUP BY gives exactly one row, so the result of step() needs no check.
    // SUM over no rows is NULL, which COALESCE turns into 0; approvals of 15 and 30 give 45.
    row.step();
    return static_cast<int>(row.whole(0));
  }

  void add_abnormal_event(const std::string& device_id, const std::string& event_type,
                          const std::string& detail, std::int64_t at) override {
    std::lock_guard guard(mutex_);
    Statement(db_,
              "INSERT INTO abnormal_events (device_id, event_type, detail, received_at)"
              " VALUES (?1, ?2, ?3, ?4)")
        .bind(1, device_id)
        .bind(2, event_type)
        .bind(3, detail)
        .bind(4, at)
        .run();
  }

  std::vector<AbnormalEvent> abnormal_events(int limit) override {
    std::lock_guard guard(mutex_);
    // Newest first, by id and not by received_at, so events with equal times still have a fixed
    // order.
    Statement rows(db_,
                   "SELECT id, device_id, event_type, detail, received_at FROM abnormal_events"
                   " ORDER BY id DESC LIMIT ?1");
    rows.bind(1, limit);
    std::vector<AbnormalEvent> events;
    while (rows.step()) {
      events.push_back({rows.whole(0), rows.text(1), rows.text(2), rows.text(3), rows.whole(4)});
    }
    return events;
  }

  std::optional<std::string> admin_password_hash() override {
    std::lock_guard guard(mutex_);
    Statement row(db_, "SELECT value FROM settings WHERE name = 'admin_password_hash'");
    if (!row.step()) {
      return std::nullopt;
    }
    return row.text(0);
  }

  bool set_admin_password_hash_if_absent(const std::string& hash) override {
    std::lock_guard guard(mutex_);
    // The check and the write are one statement, so of several callers, even in different
    // processes, only one can get true. An existing hash is left as it is.
    Statement(db_,
              "INSERT INTO settings (name, value) VALUES ('admin_password_hash', ?1)"
              " ON CONFLICT (name) DO NOTHING")
        .bind(1, hash)
        .run();
    return sqlite3_changes(db_) == 1;
  }

  void create_session(const std::string& token_hash, const std::string& csrf_token,
                      std::int64_t expires_at) override {
    std::lock_guard guard(mutex_);
    // The sweep and the insert succeed or fail together.
    Transaction transaction(db_);
    // Expired sessions go as new ones come, so the table never grows without end.
    Statement(db_, "DELETE FROM sessions WHERE expires_at <= ?1")
        .bind(1, expires_at - kSessionSweepMargin)
        .run();
    Statement(db_, "INSERT INTO sessions (token_hash, csrf_token, expires_at) VALUES (?1, ?2, ?3)")
        .bind(1, token_hash)
        .bind(2, csrf_token)
        .bind(3, expires_at)
        .run();
    transaction.commit();
  }

  std::optional<Session> session(const std::string& token_hash, std::int64_t now) override {
    std::lock_guard guard(mutex_);
    // The expiry second itself no longer counts: a session with expires_at 1000 is found at 999
    // and not at 1000. The row may remain in the table, so this condition is what ends a session.
    Statement row(db_,
                  "SELECT csrf_token, expires_at FROM sessions WHERE token_hash = ?1 AND"
                  " expires_at > ?2");
    row.bind(1, token_hash).bind(2, now);
    if (!row.step()) {
      return std::nullopt;
    }
    return Session{row.text(0), row.whole(1)};
  }

  void delete_session(const std::string& token_hash) override {
    std::lock_guard guard(mutex_);
    Statement(db_, "DELETE FROM sessions WHERE token_hash = ?1").bind(1, token_hash).run();
  }

  LoginFailures login_failures(const std::string& client) override {
    std::lock_guard guard(mutex_);
    Statement row(db_, "SELECT failures, last_at FROM login_failures WHERE client = ?1");
    row.bind(1, client);
    if (!row.step()) {
      // A client without a row gets a value-initialised result.
      return {};
    }
    return {static_cast<int>(row.whole(0)), row.whole(1)};
  }

  void record_login_failure(const std::string& client, std::int64_t at) override {
    std::lock_guard guard(mutex_);
    // The first failure inserts a count of 1 and later ones add to it inside the statement, so no
    // increment is lost between processes. Failures at 100, 160 and 200 leave a count of 3 and
    // last_at 200.
    Statement(db_,
              "INSERT INTO login_failures (client, failures, last_at) VALUES (?1, 1, ?2)"
              " ON CONFLICT (client) DO UPDATE SET failures = login_failures.failures + 1,"
              " last_at = excluded.last_at")
        .bind(1, client)
        .bind(2, at)
        .run();
  }

  void clear_login_failures(const std::string& client) override {
    std::lock_guard guard(mutex_);
    // Removing the row restarts the count, so the next failure is again number 1.
    Statement(db_, "DELETE FROM login_failures WHERE client = ?1").bind(1, client).run();
  }

 private:
  // A session expired this long ago is removed when the next one is made.
  static constexpr std::int64_t kSessionSweepMargin = 24 * 3600;

  // A column name cannot be bound as a parameter, so it is joined into the SQL and must be a fixed
  // name from the code; the value is bound. This takes the mutex itself, and std::mutex is not
  // recursive, so a caller must not already hold it.
  std::optional<Device> device_where(const char* column, const std::string& value) {
    std::lock_guard guard(mutex_);
    Statement row(
        db_, std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE " + column + " = ?1");
    row.bind(1, value);
    if (!row.step()) {
      return std::nullopt;
    }
    return device_of(row);
  }

  // Runs in one transaction, so a step that fails leaves the old tables and the old version. Two
  // processes opening the same file take turns: the second waits at BEGIN IMMEDIATE, then reads
  // the version the first has recorded and finds no steps to run.
  void migrate() {
    std::lock_guard guard(mutex_);
    Transaction transaction(db_);
    execute(db_, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    int version = 0;
    {
      Statement row(db_, "SELECT version FROM schema_version");
      if (row.step()) {
        version = static_cast<int>(row.whole(0));
      }
    }
    if (version > kSchemaVersion) {
      throw StorageError("the database has schema version " + std::to_string(version) +
                         ", newer than this server's " + std::to_string(kSchemaVersion));
    }
    // From version 0 with kSchemaVersion 1 this runs step 1 alone; at the current version it runs
    // nothing.
    for (int next = version + 1; next <= kSchemaVersion; ++next) {
      for (const std::string& statement : schema_step(next, SqlDialect::sqlite)) {
        execute(db_, statement);
      }
    }
    // Deleting before inserting keeps the table at a single row, which the read above relies on.
    execute(db_, "DELETE FROM schema_version");
    Statement(db_, "INSERT INTO schema_version (version) VALUES (?1)")
        .bind(1, kSchemaVersion)
        .run();
    transaction.commit();
  }

  sqlite3* db_ = nullptr;
  // Held for a whole operation, because the row id, the change count and the error text all belong
  // to the shared connection.
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Storage> open_sqlite_storage(const std::filesystem::path& file) {
  return std::make_unique<SqliteStorage>(file);
}

}  // namespace halvenor::server
