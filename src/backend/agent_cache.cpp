#include "backend/agent_cache.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/time_text.h"

namespace halvenor {
namespace {

// How long a statement waits for another process (a second agent, someone inspecting the file)
// to let go of the database before it gives up with "database is locked".
constexpr int busy_timeout_milliseconds = 5000;

std::string utf8_path(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// One connection to the cache file, closed on every path out.
class Connection {
 public:
  explicit Connection(const std::filesystem::path& path) : path_(utf8_path(path)) {
    int status = sqlite3_open_v2(path_.c_str(), &handle_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (status != SQLITE_OK) {
      // The handle exists even when opening failed (unless memory ran out) and holds the
      // reason; the destructor does not run for a throwing constructor, so close it here.
      std::string reason = handle_ != nullptr ? sqlite3_errmsg(handle_) : sqlite3_errstr(status);
      sqlite3_close(handle_);
      handle_ = nullptr;
      throw std::runtime_error("Cannot open the request cache " + path_ + ": " + reason);
    }
    sqlite3_busy_timeout(handle_, busy_timeout_milliseconds);
  }
  ~Connection() { sqlite3_close(handle_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return handle_; }

  // The error to throw for a failed step of `doing`, with SQLite's reason.
  std::runtime_error failure(std::string_view doing) const {
    return std::runtime_error("Cannot " + std::string(doing) + " in the request cache " + path_ +
                              ": " + sqlite3_errmsg(handle_));
  }

 private:
  std::string path_;
  sqlite3* handle_ = nullptr;
};

// A prepared statement, finalized on every path out. Values are always bound, never spliced
// into the SQL text.
class Statement {
 public:
  Statement(const Connection& connection, const char* sql, std::string doing)
      : connection_(connection), doing_(std::move(doing)) {
    if (sqlite3_prepare_v2(connection_.handle(), sql, -1, &statement_, nullptr) != SQLITE_OK) {
      throw connection_.failure(doing_);
    }
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const std::string& text) {
    check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
  }
  void bind(int index, std::int64_t number) {
    check(sqlite3_bind_int64(statement_, index, static_cast<sqlite3_int64>(number)));
  }

  // True while there is a row to read; false once the statement has run to the end (which, in
  // autocommit mode, commits what it wrote).
  bool step() {
    int status = sqlite3_step(statement_);
    if (status == SQLITE_ROW) {
      return true;
    }
    if (status == SQLITE_DONE) {
      return false;
    }
    throw connection_.failure(doing_);
  }
  void run() {
    while (step()) {
    }
  }

  std::int64_t integer(int column) const {
    return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
  }
  std::string text(int column) const {
    const unsigned char* bytes = sqlite3_column_text(statement_, column);
    if (bytes == nullptr) {
      return "";
    }
    // Asked after the text, so that it counts the bytes of the text form.
    int size = sqlite3_column_bytes(statement_, column);
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  }

 private:
  void check(int status) const {
    if (status != SQLITE_OK) {
      throw connection_.failure(doing_);
    }
  }

  const Connection& connection_;
  std::string doing_;
  sqlite3_stmt* statement_ = nullptr;
};

void delete_row(const Connection& connection, std::int64_t id) {
  Statement remove(connection, "DELETE FROM cache WHERE id = ?",
                   "remove cached request " + std::to_string(id));
  remove.bind(1, id);
  remove.run();
}

}  // namespace

CacheManager::CacheManager(const AgentConfig& config, platform::Clock& clock)
    : clock_(clock), db_path_(config.config_dir() / "cache.db") {
  std::lock_guard guard(lock_);
  Connection connection(db_path_);
  // AUTOINCREMENT keeps ids of removed rows from coming back, so an id a caller still holds can
  // never name a different request later.
  Statement create(connection,
                   "CREATE TABLE IF NOT EXISTS cache (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                   "endpoint TEXT NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL)",
                   "create the table");
  create.run();
}

void CacheManager::cache_request(const std::string& endpoint, const Json& payload) {
  // Stamped and serialized before the lock is taken: neither needs the database.
  std::string payload_text = to_json_text(payload, JsonStyle::payload());
  std::string created_at = format_utc_instant(clock_.utc_now());

  std::lock_guard guard(lock_);
  Connection connection(db_path_);
  Statement insert(connection, "INSERT INTO cache (endpoint, payload, created_at) VALUES (?, ?, ?)",
                   "store a request for " + endpoint);
  insert.bind(1, endpoint);
  insert.bind(2, payload_text);
  insert.bind(3, created_at);
  insert.run();
}

std::vector<CachedRequest> CacheManager::get_cached_requests() {
  std::vector<CachedRequest> requests;
  std::vector<std::int64_t> unreadable;

  std::lock_guard guard(lock_);
  Connection connection(db_path_);
  {
    // The time stamps are all UTC in one fixed format, so their text order is their time
    // order; the id only breaks ties between requests stored within the same microsecond.
    Statement select(connection,
                     "SELECT id, endpoint, payload FROM cache ORDER BY created_at ASC, id ASC",
                     "read the cached requests");
    while (select.step()) {
      std::int64_t id = select.integer(0);
      Result<Json> payload = parse_json_text(select.text(2));
      if (!payload.ok()) {
        unreadable.push_back(id);
        continue;
      }
      requests.push_back({id, select.text(1), std::move(payload).value()});
    }
  }
  // Deleted only once the reading statement is finished, so that the rows it walks over do not
  // change under it. Left in place, such a row would be skipped again on every later read.
  for (std::int64_t id : unreadable) {
    logger_.warning("Dropping cached request " + std::to_string(id) +
                    ": its payload is not valid JSON");
    delete_row(connection, id);
  }
  return requests;
}

void CacheManager::remove_cached(std::int64_t cache_id) {
  std::lock_guard guard(lock_);
  Connection connection(db_path_);
  delete_row(connection, cache_id);
}

}  // namespace halvenor
