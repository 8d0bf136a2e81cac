#include "storage_postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "storage_schema.h"

namespace halvenor::server {

namespace {

const logging::Logger& log() {
  static const logging::Logger logger("Storage");
  return logger;
}

// A request thread holds one connection for one operation; more threads than this wait for one
// to come back rather than open more, so that several servers on one database stay well within
// PostgreSQL's connection limit.
constexpr std::size_t kMostConnections = 8;

// The key of the advisory lock that servers starting together take in turn to migrate: "halvenor"
// in ASCII, so that another program sharing the database is unlikely to take the same one.
constexpr std::int64_t kMigrationLock = 0x68616C76656E6F72;

// A session expired this long ago is removed when the next one is made.
constexpr std::int64_t kSessionSweepMargin = 24 * 3600;

std::string without_trailing_space(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Server messages below a warning are the chatter of statements such as CREATE TABLE IF NOT
// EXISTS. A warning, or the reason the server gives for ending an idle connection, is worth the
// administrator's eye.
void receive_notice(void*, const PGresult* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  for (const char* chatter : {"NOTICE", "INFO", "LOG", "DEBUG"}) {
    if (severity != nullptr && std::string_view(severity) == chatter) {
      return;
    }
  }
  log().warning("PostgreSQL: " + without_trailing_space(PQresultErrorMessage(notice)));
}

struct ConnectionCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};

// Text parameters; a missing value is SQL's NULL.
using Parameter = std::optional<std::string>;

std::string text_of(std::int64_t number) {
  return std::to_string(number);
}
std::string text_of(int number) {
  return std::to_string(number);
}
std::string text_of(double number) {
  // The shortest text that reads back as the same double.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, number);
  return std::string(buffer, written.ptr);
}

// The rows of one statement, read as text.
class Rows {
 public:
  explicit Rows(PGresult* result) : result_(result) {}

  int count() const { return PQntuples(result_.get()); }
  bool is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  std::string text(int row, int column) const {
    return std::string(PQgetvalue(result_.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
  }
  std::int64_t whole(int row, int column) const {
    const std::string value = text(row, column);
    std::int64_t number = 0;
    const auto read = std::from_chars(value.data(), value.data() + value.size(), number);
    if (read.ec != std::errc() || read.ptr != value.data() + value.size()) {
      throw StorageError("PostgreSQL gave \"" + value + "\" where a whole number belongs");
    }
    return number;
  }
  double real(int row, int column) const {
    const std::string value = text(row, column);
    double number = 0;
    const auto read = std::from_chars(value.data(), value.data() + value.size(), number);
    if (read.ec != std::errc() || read.ptr != value.data() + value.size()) {
      throw StorageError("PostgreSQL gave \"" + value + "\" where a number belongs");
    }
    return number;
  }
  // How many rows an INSERT, UPDATE or DELETE touched.
  std::int64_t changed() const {
    const std::string_view value = PQcmdTuples(result_.get());
    std::int64_t number = 0;
    std::from_chars(value.data(), value.data() + value.size(), number);
    return number;
  }

 private:
  std::unique_ptr<PGresult, ResultClearer> result_;
};

// One statement with its parameters, its own transaction unless one is open.
Rows run(PGconn* connection, const std::string& sql,
         const std::vector<Parameter>& parameters = {}) {
  std::vector<const char*> values;
  values.reserve(parameters.size());
  for (const Parameter& parameter : parameters) {
    values.push_back(parameter ? parameter->c_str() : nullptr);
  }
  PGresult* result = PQexecParams(connection, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                  values.data(), nullptr, nullptr, 0);
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // Without a result (no memory, a lost connection) the connection holds the reason.
    std::string reason = without_trailing_space(result != nullptr ? PQresultErrorMessage(result)
                                                                  : PQerrorMessage(connection));
    PQclear(result);
    throw StorageError(reason.empty() ? "PostgreSQL refused a statement" : std::move(reason));
  }
  return Rows(result);
}

Connection connect(const std::string& connection_string) {
  // The keywords are checked before anything is sent, and their complaint is left out of the
  // message: it quotes the part it could not read, which may be a password.
  char* complaint = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection_string.c_str(), &complaint);
  if (options == nullptr) {
    PQfreemem(complaint);
    throw StorageError(
        "the PostgreSQL connection string cannot be read (libpq's \"keyword=value\" words or a"
        " postgresql:// URL)");
  }
  PQconninfoFree(options);

  const char* const keywords[] = {"dbname", "fallback_application_name", nullptr};
  const char* const values[] = {connection_string.c_str(), "halvenor-server", nullptr};
  Connection connection(PQconnectdbParams(keywords, values, 1));
  if (connection == nullptr) {
    throw StorageError("cannot connect to PostgreSQL: out of memory");
  }
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw StorageError("cannot connect to PostgreSQL: " +
                       without_trailing_space(PQerrorMessage(connection.get())));
  }
  // The primary message alone: the detail lines quote the stored values a statement met.
  PQsetErrorVerbosity(connection.get(), PQERRORS_TERSE);
  PQsetNoticeReceiver(connection.get(), receive_notice, nullptr);
  return connection;
}

// Up to kMostConnections connections, each lent to one operation at a time. Nothing else is kept:
// every operation reads and writes the database itself.
class Pool {
 public:
  explicit Pool(std::string connection_string) : connection_string_(std::move(connection_string)) {}

  // A connection lent for the life of the object and given back when it goes; one that broke or
  // was left inside a transaction is closed instead.
  class Lease {
   public:
    Lease(Pool& pool, Connection connection) : pool_(pool), connection_(std::move(connection)) {}
    ~Lease() { pool_.give_back(std::move(connection_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    PGconn* get() const { return connection_.get(); }

   private:
    Pool& pool_;
    Connection connection_;
  };

  Lease lend() {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [this] { return !idle_.empty() || open_ < kMostConnections; });
    if (!idle_.empty()) {
      Connection connection = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      return Lease(*this, checked(std::move(connection)));
    }
    ++open_;
    lock.unlock();
    try {
      return Lease(*this, connect(connection_string_));
    } catch (...) {
      give_back(nullptr);
      throw;
    }
  }

 private:
  // An idle connection learns only when it is next read that the server closed it (a restart,
  // an administrator ending sessions): reading whatever came while it was idle, up to the end of
  // the stream, finds that out before an operation is lost on it.
  Connection checked(Connection connection) {
    PGconn* const raw = connection.get();
    while (PQstatus(raw) == CONNECTION_OK && readable(PQsocket(raw))) {
      if (PQconsumeInput(raw) == 0) {
        break;
      }
      // Parses what was read, handing the server's goodbye to the notice receiver.
      PQisBusy(raw);
    }
    if (PQstatus(raw) != CONNECTION_OK) {
      PQreset(raw);
      if (PQstatus(raw) != CONNECTION_OK) {
        const std::string reason = without_trailing_space(PQerrorMessage(raw));
        give_back(nullptr);
        throw StorageError("cannot connect to PostgreSQL again: " + reason);
      }
    }
    return connection;
  }

  static bool readable(int socket) {
    pollfd waiting{socket, POLLIN, 0};
    return socket >= 0 && ::poll(&waiting, 1, 0) > 0;
  }

  void give_back(Connection connection) {
    const bool reusable = connection != nullptr && PQstatus(connection.get()) == CONNECTION_OK &&
                          PQtransactionStatus(connection.get()) == PQTRANS_IDLE;
    {
      std::lock_guard guard(mutex_);
      if (reusable) {
        idle_.push_back(std::move(connection));
      } else {
        --open_;
      }
    }
    returned_.notify_one();
    // Closing says goodbye to the server: done outside the lock.
    connection.reset();
  }

  const std::string connection_string_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<Connection> idle_;
  std::size_t open_ = 0;  // lent and idle together
};

// BEGIN … COMMIT around one operation of several statements; a throw rolls back.
class Transaction {
 public:
  explicit Transaction(PGconn* connection) : connection_(connection) { run(connection_, "BEGIN"); }
  ~Transaction() {
    // A failed COMMIT has ended the transaction already. A connection the rollback fails on is
    // left inside the transaction, and the pool closes it.
    if (!committed_ && PQtransactionStatus(connection_) != PQTRANS_IDLE) {
      PQclear(PQexec(connection_, "ROLLBACK"));
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    run(connection_, "COMMIT");
    committed_ = true;
  }

 private:
  PGconn* connection_;
  bool committed_ = false;
};

const char* const kDeviceColumns =
    "device_id, hardware_id, device_name, target_username, registered_at, last_heartbeat_at";

Device device_of(const Rows& rows, int row) {
  Device device;
  device.device_id = rows.text(row, 0);
  device.hardware_id = rows.text(row, 1);
  device.device_name = rows.text(row, 2);
  device.target_username = rows.text(row, 3);
  device.registered_at = rows.whole(row, 4);
  if (!rows.is_null(row, 5)) {
    device.last_heartbeat_at = rows.whole(row, 5);
  }
  return device;
}

const char* const kExtensionColumns =
    "id, device_id, day, requested_minutes, status, granted_minutes, requested_at, decided_at";

ExtensionRequest extension_of(const Rows& rows, int row) {
  ExtensionRequest request;
  request.id = rows.whole(row, 0);
  request.device_id = rows.text(row, 1);
  request.day = rows.text(row, 2);
  request.requested_minutes = static_cast<int>(rows.whole(row, 3));
  request.status = extension_status_named(rows.text(row, 4));
  request.granted_minutes = static_cast<int>(rows.whole(row, 5));
  request.requested_at = rows.whole(row, 6);
  if (!rows.is_null(row, 7)) {
    request.decided_at = rows.whole(row, 7);
  }
  return request;
}

// A negative limit is no limit, as in SQLite; PostgreSQL reads LIMIT NULL that way.
Parameter limit_of(int limit) {
  if (limit < 0) {
    return std::nullopt;
  }
  return text_of(limit);
}

class PostgresStorage final : public Storage {
 public:
  explicit PostgresStorage(const std::string& connection) : pool_(connection) { migrate(); }

  Device register_device(const std::string& hardware_id, const std::string& device_name,
                         const std::string& target_username, const std::string& new_device_id,
                         std::int64_t now) override {
    auto connection = pool_.lend();
    Transaction transaction(connection.get());
    // A second server inserting the same hardware identifier at the same moment waits on the
    // unique index for the first one's commit, then updates the row that commit made.
    run(connection.get(),
        "INSERT INTO devices (device_id, hardware_id, device_name, target_username,"
        " registered_at) VALUES ($1, $2, $3, $4, $5) ON CONFLICT (hardware_id) DO UPDATE"
        " SET device_name = excluded.device_name, target_username = CASE WHEN"
        " excluded.target_username <> '' THEN excluded.target_username ELSE"
        " devices.target_username END",
        {new_device_id, hardware_id, device_name, target_username, text_of(now)});
    const Rows rows =
        run(connection.get(),
            (std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE hardware_id = $1"),
            {hardware_id});
    if (rows.count() == 0) {
      throw StorageError("a registered device is not there");
    }
    Device device = device_of(rows, 0);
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
    auto connection = pool_.lend();
    const Rows rows = run(connection.get(), (std::string("SELECT ") + kDeviceColumns +
                                             " FROM devices ORDER BY position"));
    std::vector<Device> all;
    for (int row = 0; row < rows.count(); ++row) {
      all.push_back(device_of(rows, row));
    }
    return all;
  }

  void record_heartbeat(const std::string& device_id, std::int64_t at,
                        const std::string& target_username) override {
    auto connection = pool_.lend();
    run(connection.get(),
        "UPDATE devices SET last_heartbeat_at = $2, target_username = CASE WHEN $3::text <> ''"
        " THEN $3::text ELSE target_username END WHERE device_id = $1",
        {device_id, text_of(at), target_username});
  }

  DevicePolicy policy(const std::string& device_id) override {
    std::string body;
    {
      auto connection = pool_.lend();
      const Rows rows =
          run(connection.get(), "SELECT body FROM policies WHERE device_id = $1", {device_id});
      if (rows.count() == 0) {
        return DevicePolicy{};
      }
      body = rows.text(0, 0);
    }
    return stored_policy(body);
  }

  void set_policy(const std::string& device_id, const DevicePolicy& policy) override {
    const std::string body = stored_policy_text(policy);
    auto connection = pool_.lend();
    run(connection.get(),
        "INSERT INTO policies (device_id, body) VALUES ($1, $2) ON CONFLICT (device_id)"
        " DO UPDATE SET body = excluded.body",
        {device_id, body});
  }

  void record_usage(const std::string& device_id, const std::string& day,
                    double total_minutes) override {
    auto connection = pool_.lend();
    run(connection.get(),
        "INSERT INTO usage_days (device_id, day, total_minutes) VALUES ($1, $2, $3)"
        " ON CONFLICT (device_id, day) DO UPDATE SET total_minutes ="
        " GREATEST(usage_days.total_minutes, excluded.total_minutes)",
        {device_id, day, text_of(total_minutes)});
  }

  std::map<std::string, double> usage_between(const std::string& device_id,
                                              const std::string& first_day,
                                              const std::string& last_day) override {
    auto connection = pool_.lend();
    const Rows rows = run(connection.get(),
                          "SELECT day, total_minutes FROM usage_days WHERE device_id = $1 AND"
                          " day >= $2 AND day <= $3",
                          {device_id, first_day, last_day});
    std::map<std::string, double> days;
    for (int row = 0; row < rows.count(); ++row) {
      days[rows.text(row, 0)] = rows.real(row, 1);
    }
    return days;
  }

  std::int64_t add_extension_request(const std::string& device_id, const std::string& day,
                                     int requested_minutes, std::int64_t at) override {
    auto connection = pool_.lend();
    const Rows rows = run(connection.get(),
                          "INSERT INTO extension_requests (device_id, day, requested_minutes,"
                          " status, granted_minutes, requested_at) VALUES ($1, $2, $3,"
                          " 'pending', 0, $4) RETURNING id",
                          {device_id, day, text_of(requested_minutes), text_of(at)});
    return rows.whole(0, 0);
  }

  std::vector<ExtensionRequest> extension_requests(std::optional<ExtensionStatus> status,
                                                   const std::string& device_id,
                                                   int limit) override {
    auto connection = pool_.lend();
    const Rows rows =
        run(connection.get(),
            (std::string("SELECT ") + kExtensionColumns +
             " FROM extension_requests WHERE ($1::text = '' OR status = $1::text) AND"
             " ($2::text = '' OR device_id = $2::text) ORDER BY id DESC LIMIT $3::bigint"),
            {status ? std::string(extension_status_name(*status)) : std::string(), device_id,
             limit_of(limit)});
    std::vector<ExtensionRequest> found;
    for (int row = 0; row < rows.count(); ++row) {
      found.push_back(extension_of(rows, row));
    }
    return found;
  }

  std::optional<ExtensionRequest> extension_request(std::int64_t id) override {
    auto connection = pool_.lend();
    const Rows rows =
        run(connection.get(),
            (std::string("SELECT ") + kExtensionColumns + " FROM extension_requests WHERE id = $1"),
            {text_of(id)});
    if (rows.count() == 0) {
      return std::nullopt;
    }
    return extension_of(rows, 0);
  }

  bool decide_extension(std::int64_t id, ExtensionStatus decision, int granted,
                        std::int64_t at) override {
    auto connection = pool_.lend();
    const Rows rows =
        run(connection.get(),
            "UPDATE extension_requests SET status = $2, granted_minutes = $3, decided_at = $4"
            " WHERE id = $1 AND status = 'pending'",
            {text_of(id), std::string(extension_status_name(decision)),
             text_of(decision == ExtensionStatus::approved ? granted : 0), text_of(at)});
    return rows.changed() == 1;
  }

  int granted_minutes(const std::string& device_id, const std::string& day) override {
    auto connection = pool_.lend();
    const Rows rows = run(connection.get(),
                          "SELECT COALESCE(SUM(granted_minutes), 0) FROM extension_requests"
                          " WHERE device_id = $1 AND day = $2 AND status = 'approved'",
                          {device_id, day});
    return static_cast<int>(rows.whole(0, 0));
  }

  void add_abnormal_event(const std::string& device_id, const std::string& event_type,
                          const std::string& detail, std::int64_t at) override {
    auto connection = pool_.lend();
    run(connection.get(),
        "INSERT INTO abnormal_events (device_id, event_type, detail, received_at)"
        " VALUES ($1, $2, $3, $4)",
        {device_id, event_type, detail, text_of(at)});
  }

  std::vector<AbnormalEvent> abnormal_events(int limit) override {
    auto connection = pool_.lend();
    const Rows rows = run(connection.get(),
                          "SELECT id, device_id, event_type, detail, received_at FROM"
                          " abnormal_events ORDER BY id DESC LIMIT $1::bigint",
                          {limit_of(limit)});
    std::vector<AbnormalEvent> events;
    for (int row = 0; row < rows.count(); ++row) {
      events.push_back({rows.whole(row, 0), rows.text(row, 1), rows.text(row, 2), rows.text(row, 3),
                        rows.whole(row, 4)});
    }
    return events;
  }

  std::optional<std::string> admin_password_hash() override {
    auto connection = pool_.lend();
    const Rows rows =
        run(connection.get(), "SELECT value FROM settings WHERE name = 'admin_password_hash'");
    if (rows.count() == 0) {
      return std::nullopt;
    }
    return rows.text(0, 0);
  }

  bool set_admin_password_hash_if_absent(const std::string& hash) override {
    auto connection = pool_.lend();
    const Rows rows = run(connection.get(),
                          "INSERT INTO settings (name, value) VALUES ('admin_password_hash', $1)"
                          " ON CONFLICT (name) DO NOTHING",
                          {hash});
    return rows.changed() == 1;
  }

  void create_session(const std::string& token_hash, const std::string& csrf_token,
                      std::int64_t expires_at) override {
    auto connection = pool_.lend();
    Transaction transaction(connection.get());
    // Expired sessions go as new ones come, so the table never grows without end.
    run(connection.get(), "DELETE FROM sessions WHERE expires_at <= $1",
        {text_of(expires_at - kSessionSweepMargin)});
    run(connection.get(),
        "INSERT INTO sessions (token_hash, csrf_token, expires_at) VALUES ($1, $2, $3)",
        {token_hash, csrf_token, text_of(expires_at)});
    transaction.commit();
  }

  std::optional<Session> session(const std::string& token_hash, std::int64_t now) override {
    auto connection = pool_.lend();
    const Rows rows = run(connection.get(),
                          "SELECT csrf_token, expires_at FROM sessions WHERE token_hash = $1 AND"
                          " expires_at > $2",
                          {token_hash, text_of(now)});
    if (rows.count() == 0) {
      return std::nullopt;
    }
    return Session{rows.text(0, 0), rows.whole(0, 1)};
  }

  void delete_session(const std::string& token_hash) override {
    auto connection = pool_.lend();
    run(connection.get(), "DELETE FROM sessions WHERE token_hash = $1", {token_hash});
  }

  LoginFailures login_failures(const std::string& client) override {
    auto connection = pool_.lend();
    const Rows rows =
        run(connection.get(), "SELECT failures, last_at FROM login_failures WHERE client = $1",
            {client});
    if (rows.count() == 0) {
      return {};
    }
    return {static_cast<int>(rows.whole(0, 0)), rows.whole(0, 1)};
  }

  void record_login_failure(const std::string& client, std::int64_t at) override {
    auto connection = pool_.lend();
    run(connection.get(),
        "INSERT INTO login_failures (client, failures, last_at) VALUES ($1, 1, $2)"
        " ON CONFLICT (client) DO UPDATE SET failures = login_failures.failures + 1,"
        " last_at = excluded.last_at",
        {client, text_of(at)});
  }

  void clear_login_failures(const std::string& client) override {
    auto connection = pool_.lend();
    run(connection.get(), "DELETE FROM login_failures WHERE client = $1", {client});
  }

 private:
  std::optional<Device> device_where(const char* column, const std::string& value) {
    auto connection = pool_.lend();
    const Rows rows =
        run(connection.get(),
            (std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE " + column + " = $1"),
            {value});
    if (rows.count() == 0) {
      return std::nullopt;
    }
    return device_of(rows, 0);
  }

  // Servers starting together on one database take turns under the advisory lock, so only the
  // first creates the tables and the others find its version. The version table itself is made
  // under the lock too: CREATE TABLE IF NOT EXISTS run at the same moment by two sessions can
  // still collide in PostgreSQL's catalogue.
  void migrate() {
    auto connection = pool_.lend();
    Transaction transaction(connection.get());
    run(connection.get(), "SELECT pg_advisory_xact_lock($1::bigint)", {text_of(kMigrationLock)});
    run(connection.get(), "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    int version = 0;
    {
      const Rows rows = run(connection.get(), "SELECT max(version) FROM schema_version");
      if (rows.count() > 0 && !rows.is_null(0, 0)) {
        version = static_cast<int>(rows.whole(0, 0));
      }
    }
    if (version > kSchemaVersion) {
      throw StorageError("the database has schema version " + std::to_string(version) +
                         ", newer than this server's " + std::to_string(kSchemaVersion));
    }
    if (version == kSchemaVersion) {
      transaction.commit();
      return;
    }
    for (int next = version + 1; next <= kSchemaVersion; ++next) {
      for (const std::string& statement : schema_step(next, SqlDialect::postgres)) {
        run(connection.get(), statement);
      }
    }
    run(connection.get(), "DELETE FROM schema_version");
    run(connection.get(), "INSERT INTO schema_version (version) VALUES ($1)",
        {text_of(kSchemaVersion)});
    transaction.commit();
  }

  Pool pool_;
};

}  // namespace

std::unique_ptr<Storage> open_postgres_storage(const std::string& connection) {
  return std::make_unique<PostgresStorage>(connection);
}

}  // namespace halvenor::server
