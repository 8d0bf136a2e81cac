#include "backend/agent_cache.h"

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "base/time_text.h"

namespace halvenor {
namespace {

// How long a statement waits for another process (a second agent, someone inspecting the file)
// to let go of the database before it gives up with "database is locked".
constexpr int busy_timeout_milliseconds = 5000;

std::string utf8_path(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// A failed database operation, with SQLite's result code for telling a damaged file from a
// passing trouble.
class CacheError : public std::runtime_error {
 public:
  CacheError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  // The file is there but is no database SQLite can read.
  bool damaged() const {
    const int primary = code_ & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
  }

 private:
  int code_;
};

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
      const int code = handle_ != nullptr ? sqlite3_extended_errcode(handle_) : status;
      sqlite3_close(handle_);
      handle_ = nullptr;
      throw CacheError("Cannot open the request cache " + path_ + ": " + reason, code);
    }
    sqlite3_busy_timeout(handle_, busy_timeout_milliseconds);
  }
  ~Connection() { sqlite3_close(handle_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return handle_; }

  // The error to throw for a failed step of `doing`, with SQLite's reason.
  CacheError failure(std::string_view doing) const {
    return CacheError("Cannot " + std::string(doing) + " in the request cache " + path_ + ": " +
                          sqlite3_errmsg(handle_),
                      sqlite3_extended_errcode(handle_));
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

// A name for a damaged database beside it: "cache.db.damaged-20250301T100405Z", with a number
// added when that name is taken.
std::filesystem::path aside_name(const std::filesystem::path& db, platform::UtcTime now,
                                 int attempt) {
  std::string stamp = format_utc_instant(now).substr(0, 19);  // 2025-03-01T10:04:05
  std::erase(stamp, '-');
  std::erase(stamp, ':');
  std::string suffix = ".damaged-";
  suffix += stamp;
  suffix += 'Z';
  if (attempt > 0) {
    suffix += '-';
    suffix += std::to_string(attempt + 1);
  }
  std::filesystem::path name = db;
  name += suffix;
  return name;
}

}  // namespace

CacheManager::CacheManager(const AgentConfig& config, platform::Clock& clock)
    : clock_(clock), db_path_(config.config_dir() / "cache.db") {
  std::lock_guard guard(lock_);
  std::string unavailable;
  try {
    create_table();
    return;
  } catch (const CacheError& e) {
    std::error_code error;
    const bool not_a_file = std::filesystem::exists(db_path_, error) &&
                            !std::filesystem::is_regular_file(db_path_, error);
    unavailable = e.what();
    if (e.damaged() || not_a_file) {
      if (const auto aside = move_aside(e.what())) {
        logger_.error("The request cache " + utf8_path(db_path_) + " is damaged (" +
                      log_excerpt(e.what()) + "); moved it to " + utf8_path(*aside) +
                      " and starting a new one");
        try {
          create_table();
          return;
        } catch (const std::exception& again) {
          unavailable = again.what();
        }
      }
    }
  } catch (const std::exception& e) {
    unavailable = e.what();
  }
  available_ = false;
  // SQLite's messages quote bytes of the file itself: they go into the log as outside text.
  logger_.error("Running without an offline request cache (" + log_excerpt(unavailable) +
                "); requests that cannot be delivered will be lost");
}

void CacheManager::create_table() {
  Connection connection(db_path_);
  // AUTOINCREMENT keeps ids of removed rows from coming back, so an id a caller still holds can
  // never name a different request later.
  Statement create(connection,
                   "CREATE TABLE IF NOT EXISTS cache (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                   "endpoint TEXT NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL)",
                   "create the table");
  create.run();
}

std::optional<std::filesystem::path> CacheManager::move_aside(const std::string& reason) {
  const platform::UtcTime now = clock_.utc_now();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path aside = aside_name(db_path_, now, attempt);
    std::error_code error;
    if (std::filesystem::exists(aside, error) || error) {
      continue;
    }
    std::filesystem::rename(db_path_, aside, error);
    if (error) {
      logger_.error("The request cache " + utf8_path(db_path_) + " is damaged (" +
                    log_excerpt(reason) + ") and cannot be moved aside: " + error.message());
      return std::nullopt;
    }
    // A journal left beside the damaged file would otherwise be played into the new one.
    for (const char* companion : {"-journal", "-wal", "-shm"}) {
      std::filesystem::path from = db_path_;
      from += companion;
      std::filesystem::path to = aside;
      to += companion;
      if (std::filesystem::exists(from, error)) {
        std::filesystem::rename(from, to, error);
      }
    }
    return aside;
  }
  logger_.error("The request cache " + utf8_path(db_path_) + " is damaged (" + log_excerpt(reason) +
                ") and no free name is left to move it aside");
  return std::nullopt;
}

bool CacheManager::cache_request(const std::string& endpoint, const Json& payload) {
  if (!available_) {
    logger_.warning("Request for " + endpoint + " lost: there is no offline request cache");
    return false;
  }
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
  return true;
}

std::vector<CachedRequest> CacheManager::get_cached_requests() {
  std::vector<CachedRequest> requests;
  if (!available_) {
    return requests;
  }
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
  if (!available_) {
    return;
  }
  std::lock_guard guard(lock_);
  Connection connection(db_path_);
  delete_row(connection, cache_id);
}

}  // namespace halvenor
