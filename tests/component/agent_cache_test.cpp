// The offline request cache against a real SQLite file in a temporary folder.

#include "backend/agent_cache.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>

#include "base/text.h"
#include "support/bounded_wait.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvenor {
namespace {

using namespace std::chrono;
using halvenor::testing::FakePlatform;
using halvenor::testing::LogCapture;
using halvenor::testing::noise_bytes;
using halvenor::testing::read_file;
using halvenor::testing::TempDir;
using halvenor::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Direct access to the cache file, to look at and tamper with what the manager wrote.
class RawDatabase {
 public:
  // Opens without SQLITE_OPEN_CREATE, so a missing file is an error and not a new empty database
  // that would make a test look at nothing.
  explicit RawDatabase(const std::filesystem::path& path) {
    // SQLite takes UTF-8 file names on every platform.
    if (sqlite3_open_v2(path_to_utf8(path).c_str(), &handle_, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
      // SQLite hands out a handle even when opening fails, and the message belongs to it, so the
      // text is copied before the close. The close is needed here because the destructor does not
      // run for an object whose constructor throws.
      std::string reason = sqlite3_errmsg(handle_);
      sqlite3_close(handle_);
      throw std::runtime_error("cannot open " + path_to_utf8(path) + ": " + reason);
    }
  }
  ~RawDatabase() { sqlite3_close(handle_); }
  // Two copies would close the same handle twice.
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  // Every row of the query's first column as text (NULL as "<null>").
  std::vector<std::string> column(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sql + ": " + sqlite3_errmsg(handle_));
    }
    std::vector<std::string> values;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // The pointer is valid just until the next step or finalize, so the text is copied into the
      // vector at once.
      const unsigned char* text = sqlite3_column_text(statement, 0);
      values.emplace_back(text == nullptr ? "<null>" : reinterpret_cast<const char*>(text));
    }
    sqlite3_finalize(statement);
    return values;
  }

  // Inserts a row as it stands, bypassing the manager; answers its id.
  std::int64_t insert(const std::string& endpoint, const std::string& payload,
                      const std::string& created_at) {
    // Goes past the manager's own encoding, so a test can store payloads that the manager could
    // not have produced from a Json value.
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle_,
                       "INSERT INTO cache (endpoint, payload, created_at) VALUES (?, ?, ?)", -1,
                       &statement, nullptr);
    // Lengths are passed explicitly, so the bytes go in as they are, invalid UTF-8 included.
    // SQLITE_TRANSIENT makes SQLite take its own copy.
    sqlite3_bind_text(statement, 1, endpoint.data(), static_cast<int>(endpoint.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, payload.data(), static_cast<int>(payload.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 3, created_at.data(), static_cast<int>(created_at.size()),
                      SQLITE_TRANSIENT);
    // The status is kept because the statement has to be finalized on both outcomes, before the
    // throw as well as before the return.
    int status = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (status != SQLITE_DONE) {
      throw std::runtime_error(std::string("insert: ") + sqlite3_errmsg(handle_));
    }
    // The last row id is kept per connection, so rows the manager adds through a connection of its
    // own do not disturb it.
    return sqlite3_last_insert_rowid(handle_);
  }

 private:
  sqlite3* handle_ = nullptr;
};

// Times in this file fall on 1 May 2024, so at(8, 30, 15) is 2024-05-01T08:30:15 UTC. The expected
// stamps and file names below are built on that date.
platform::UtcTime at(int hour, int minute, int second, int milliseconds = 0) {
  return sys_days{year{2024} / 5 / 1} + hours{hour} + minutes{minute} + seconds{second} +
         std::chrono::milliseconds{milliseconds};
}

// Keeps the order of the requests, so ElementsAre on the result checks the sorting too.
std::vector<std::string> endpoints_of(const std::vector<CachedRequest>& requests) {
  std::vector<std::string> endpoints;
  for (const auto& request : requests) {
    endpoints.push_back(request.endpoint);
  }
  return endpoints;
}

class CacheManagerTest : public ::testing::Test {
 protected:
  // This time also names the files moved aside: 08:30:15 becomes the ending "20240501T083015Z" in
  // the damage tests.
  CacheManagerTest() { platform.clock.set_utc(at(8, 30, 15)); }

  // Built on demand and not in the constructor, because some tests have to prepare the folder
  // first, and the restart test opens a second manager on the same file.
  std::unique_ptr<CacheManager> make_cache() {
    return std::make_unique<CacheManager>(config, platform.clock);
  }

  TempDir dir;
  FakePlatform platform;
  // Initialised from the two members above, so it has to stay below them.
  AgentConfig config{platform.services, dir.path()};
};

TEST_F(CacheManagerTest, CreatesAMissingDatabaseWithTheEmptyTable) {
  // Shows that building the config alone leaves no database behind, so the file found later is the
  // manager's work.
  ASSERT_FALSE(std::filesystem::exists(dir / "cache.db"));
  auto cache = make_cache();

  EXPECT_EQ(cache->db_path(), dir / "cache.db");
  ASSERT_TRUE(std::filesystem::is_regular_file(dir / "cache.db"));
  RawDatabase raw(dir / "cache.db");
  // SQLite keeps the text of the statement that created a table, so column order and spacing count
  // here. A change to the table in the manager has to be matched in this string.
  EXPECT_THAT(raw.column("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'cache'"),
              ElementsAre("CREATE TABLE cache (id INTEGER PRIMARY KEY AUTOINCREMENT, endpoint TEXT "
                          "NOT NULL, payload TEXT NOT NULL, created_at TEXT NOT NULL)"));
  EXPECT_THAT(raw.column("SELECT COUNT(*) FROM cache"), ElementsAre("0"));
  EXPECT_TRUE(cache->get_cached_requests().empty());
}

TEST_F(CacheManagerTest, ReturnsRequestsByTheirTimeStampTextNotByTheirId) {
  auto cache = make_cache();
  cache->cache_request("/api/usage", Json{{"minutes", 5}});
  // The user set the clock back: the later row carries the earlier time and comes first.
  platform.clock.set_utc(at(7, 0, 0));
  cache->cache_request("/api/heartbeat", Json{{"alive", true}});
  platform.clock.set_utc(at(9, 0, 0));
  cache->cache_request("/api/event", Json::array({1, "two", nullptr}));

  std::vector<CachedRequest> requests = cache->get_cached_requests();

  // Stored at 08:30:15, 07:00:00 and 09:00:00 in that order, so sorting by time gives second,
  // first, third. Sorting by id would put "/api/usage" first.
  EXPECT_THAT(endpoints_of(requests), ElementsAre("/api/heartbeat", "/api/usage", "/api/event"));
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_GT(requests[0].id, requests[1].id);
  EXPECT_LT(requests[1].id, requests[2].id);
  EXPECT_EQ(requests[0].payload, (Json{{"alive", true}}));
  EXPECT_EQ(requests[1].payload, (Json{{"minutes", 5}}));
  EXPECT_EQ(requests[2].payload, Json::array({1, "two", nullptr}));
}

TEST_F(CacheManagerTest, RemovesOnlyTheNamedRequestAndNeverReusesItsId) {
  auto cache = make_cache();
  cache->cache_request("/a", Json::object());
  cache->cache_request("/b", Json::object());
  std::vector<CachedRequest> stored = cache->get_cached_requests();
  ASSERT_EQ(stored.size(), 2u);
  // Both rows carry the same stamp because the clock stands still, so this relies on equal stamps
  // coming back in id order.
  std::int64_t highest = stored[1].id;

  // Removing the row with the highest id is what would hand that id out again without
  // AUTOINCREMENT.
  cache->remove_cached(highest);
  EXPECT_THAT(endpoints_of(cache->get_cached_requests()), ElementsAre("/a"));
  cache->cache_request("/c", Json::object());

  std::vector<CachedRequest> after = cache->get_cached_requests();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, stored[0].id);
  EXPECT_EQ(after[1].endpoint, "/c");
  // With ids 1 and 2 and the second removed, the new row must get 3. A plain rowid would be the
  // highest remaining id plus one, 2 again, and a late removal meant for "/b" would then delete
  // "/c".
  EXPECT_GT(after[1].id, highest);
}

TEST_F(CacheManagerTest, RemovingAnUnknownIdChangesNothing) {
  auto cache = make_cache();
  cache->cache_request("/a", Json{{"n", 1}});
  std::int64_t id = cache->get_cached_requests().at(0).id;

  // Removal has to be repeatable: an id too high, a negative one and one already removed are all
  // accepted without an exception.
  EXPECT_NO_THROW(cache->remove_cached(id + 1000));
  EXPECT_NO_THROW(cache->remove_cached(-1));
  cache->remove_cached(id);
  EXPECT_NO_THROW(cache->remove_cached(id));  // already gone

  EXPECT_TRUE(cache->get_cached_requests().empty());
}

TEST_F(CacheManagerTest, StoresNonAsciiTextAsEscapesAndReadsItBackUnchanged) {
  auto cache = make_cache();
  Json payload = {{"child", "小明"}, {"mood", "\xF0\x9F\x98\x80 ok"}, {"list", {1, 2.5}}};
  cache->cache_request("/api/report", payload);

  RawDatabase raw(dir / "cache.db");
  EXPECT_THAT(raw.column("SELECT payload FROM cache"),
              ElementsAre("{\"child\": \"\\u5c0f\\u660e\", \"mood\": \"\\ud83d\\ude00 ok\", "
                          "\"list\": [1, 2.5]}"));
  std::vector<CachedRequest> requests = cache->get_cached_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].payload, payload);
  // The dumped text shows the members' order directly, whatever the comparison above makes of it.
  EXPECT_EQ(requests[0].payload.dump(), payload.dump());  // key order kept too
}

TEST_F(CacheManagerTest, StampsEachRowWithTheClocksUtcTime) {
  struct StampCase {
    platform::UtcTime now;
    const char* stamp;
  };
  // A fraction is written with six digits when there is one and left out when it is zero: 1 ms
  // gives ".001000". The text still sorts by time, since "+" comes before "." in ASCII, which puts
  // "15+00:00" ahead of "15.250000+00:00".
  const StampCase cases[] = {
      {at(8, 30, 15, 250), "2024-05-01T08:30:15.250000+00:00"},
      {at(8, 30, 15), "2024-05-01T08:30:15+00:00"},
      {at(23, 59, 59, 1), "2024-05-01T23:59:59.001000+00:00"},
  };
  auto cache = make_cache();
  for (const auto& stamp_case : cases) {
    platform.clock.set_utc(stamp_case.now);
    cache->cache_request("/api/usage", Json::object());
  }

  RawDatabase raw(dir / "cache.db");
  // Sorted by id to match the order of storing; by time the second row would come first, being a
  // quarter of a second earlier.
  EXPECT_THAT(raw.column("SELECT created_at FROM cache ORDER BY id"),
              ElementsAre(cases[0].stamp, cases[1].stamp, cases[2].stamp));
}

TEST_F(CacheManagerTest, DropsRowsWhosePayloadIsNotJsonAndKeepsTheRest) {
  auto cache = make_cache();
  cache->cache_request("/first", Json{{"n", 1}});
  std::vector<std::int64_t> broken;
  {
    // The inner block closes this connection before the manager writes again, so the two do not
    // compete for the file.
    RawDatabase raw(dir / "cache.db");
    // A value cut short, no text, plain words, bytes that are not UTF-8 inside quotes, and a
    // complete array followed by one bracket too many. The last one fails just when the parser
    // insists on reaching the end of the text.
    const char* damaged_payloads[] = {"{\"n\": ", "", "not json", "\"\xFF\xFE\"", "[1, 2]]"};
    for (const char* payload : damaged_payloads) {
      // At 08:30:15.5 these rows sort between "/first" (08:30:15) and "/last" (08:31:00), so a
      // reader that stopped at the first broken row would miss "/last".
      broken.push_back(raw.insert("/broken", payload, "2024-05-01T08:30:15.500000+00:00"));
    }
  }
  platform.clock.set_utc(at(8, 31, 0));
  cache->cache_request("/last", Json{{"n", 2}});
  // Starts after the rows are stored, so what it captures comes from reading.
  LogCapture log;

  std::vector<CachedRequest> requests = cache->get_cached_requests();

  EXPECT_THAT(endpoints_of(requests), ElementsAre("/first", "/last"));
  EXPECT_EQ(requests.at(1).payload, (Json{{"n", 2}}));
  for (std::int64_t id : broken) {
    EXPECT_EQ(log.count("Dropping cached request " + std::to_string(id) +
                        ": its payload is not valid JSON"),
              1)
        << id;
    EXPECT_THAT(log.lines(), ::testing::Contains(HasSubstr("[WARNING] Cache: Dropping cached "
                                                           "request " +
                                                           std::to_string(id) + ":")));
  }
  // Looks at the table itself, because skipping the broken rows on reading would give the same
  // result above while leaving them stored.
  RawDatabase raw(dir / "cache.db");
  EXPECT_THAT(raw.column("SELECT endpoint FROM cache ORDER BY id"), ElementsAre("/first", "/last"));

  // Gone for good: the next read neither returns nor reports them again.
  log.clear();
  EXPECT_THAT(endpoints_of(cache->get_cached_requests()), ElementsAre("/first", "/last"));
  EXPECT_FALSE(log.contains("Dropping"));
}

TEST_F(CacheManagerTest, RequestsSurviveARestart) {
  // The inner block ends the first manager's life before the second one opens the file, as a
  // restart would.
  std::vector<CachedRequest> before;
  {
    auto cache = make_cache();
    cache->cache_request("/a", Json{{"x", "小"}});
    platform.clock.advance(1);
    cache->cache_request("/b", Json{{"y", 2}});
    before = cache->get_cached_requests();
  }
  auto restarted = make_cache();

  std::vector<CachedRequest> after = restarted->get_cached_requests();
  ASSERT_EQ(after.size(), 2u);
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].endpoint, before[i].endpoint);
    EXPECT_EQ(after[i].payload, before[i].payload);
  }
  // Takes away the highest id after the restart. The next id must still be larger, which works
  // because AUTOINCREMENT keeps its counter in the database file and not in the manager.
  restarted->remove_cached(before[1].id);
  platform.clock.advance(1);
  restarted->cache_request("/c", Json::object());
  after = restarted->get_cached_requests();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_GT(after[1].id, before[1].id);
}

// One way of spoiling the place where cache.db belongs. The damage has to be done before a manager
// is built, because that is when the file is examined and moved.
struct DamageCase {
  // Also becomes the end of the test's name, so it may hold letters, digits and underscores but no
  // spaces.
  const char* name;
  std::function<void(const TempDir&)> damage;
  bool is_folder;
};
// Failure messages name the case, not its bytes.
void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

// Takes the folder, the clock and make_cache from CacheManagerTest, so the name of the moved file
// can be predicted here as well.
class DamagedCacheTest : public CacheManagerTest,
                         public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedCacheTest, IsMovedAsideAndAFreshCacheStarted) {
  // Has to exist before the manager, whose constructor writes the line checked below.
  LogCapture log;
  GetParam().damage(dir);
  auto cache = make_cache();

  const std::filesystem::path aside = dir / "cache.db.damaged-20240501T083015Z";
  EXPECT_TRUE(cache->available());
  EXPECT_EQ(std::filesystem::is_directory(aside), GetParam().is_folder);
  if (!GetParam().is_folder) {
    // Calling noise_bytes again with the same size has to give the same bytes, otherwise this
    // comparison would not hold.
    EXPECT_EQ(read_file(aside), noise_bytes(16384)) << "the damaged file is kept as it was";
  }
  // SQLite finds a journal by the database's file name. One left behind could be taken for the
  // unfinished transaction of the new cache.db and rolled back into it.
  EXPECT_FALSE(std::filesystem::exists(dir / "cache.db-journal")) << "nor played into the new one";
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[ERROR] Cache: The request cache " +
                                  path_to_utf8(dir / "cache.db") + " is damaged ("));
  EXPECT_THAT(lines[0],
              HasSubstr("); moved it to " + path_to_utf8(aside) + " and starting a new one"));

  // The new file must be usable at once, through the same manager that moved the old one.
  EXPECT_TRUE(cache->cache_request("heartbeat", Json{{"n", 1}}));
  EXPECT_THAT(endpoints_of(cache->get_cached_requests()), ElementsAre("heartbeat"));
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedCacheTest,
    ::testing::Values(
        DamageCase{"Noise",
                   [](const TempDir& d) { write_file(d / "cache.db", noise_bytes(16384)); }, false},
        DamageCase{"NoiseWithAJournal",
                   [](const TempDir& d) {
                     write_file(d / "cache.db", noise_bytes(16384));
                     write_file(d / "cache.db-journal", noise_bytes(512));
                   },
                   false},
        DamageCase{"Folder",
                   [](const TempDir& d) {
                     std::filesystem::create_directory(d / "cache.db");
                     // A file inside keeps the folder from being empty, so it could not be got rid
                     // of with a simple remove.
                     write_file(d / "cache.db" / "inside", "x");
                   },
                   true}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(CacheManagerTest, ADamagedFileIsMovedAsideUnderAFreeName) {
  write_file(dir / "cache.db", noise_bytes(16384));
  // The name the manager would choose first is taken, so it must go on to the ending "-2" and
  // leave the earlier file's content alone.
  write_file(dir / "cache.db.damaged-20240501T083015Z", "earlier");
  auto cache = make_cache();
  EXPECT_TRUE(cache->available());
  EXPECT_EQ(read_file(dir / "cache.db.damaged-20240501T083015Z"), "earlier");
  EXPECT_EQ(read_file(dir / "cache.db.damaged-20240501T083015Z-2"), noise_bytes(16384));
}

TEST_F(CacheManagerTest, WithoutAUsableDatabaseTheAgentRunsOnAndLosesRequestsWithAWarning) {
  LogCapture log;
  // A damaged cache that cannot even be moved aside: every name for it is taken.
  std::filesystem::create_directory(dir / "cache.db");
  std::filesystem::create_directory(dir / "cache.db.damaged-20240501T083015Z");
  // Numbering starts at 2 because the first name has no number, so one plain name and 99 numbered
  // ones make 100. If the manager tried further names, the move would succeed and available()
  // would be true, so this bound has to follow the manager's.
  for (int n = 2; n <= 100; ++n) {
    std::filesystem::create_directory(dir /
                                      ("cache.db.damaged-20240501T083015Z-" + std::to_string(n)));
  }
  auto cache = make_cache();
  EXPECT_FALSE(cache->available());
  EXPECT_TRUE(log.contains("[ERROR] Cache: The request cache " + path_to_utf8(dir / "cache.db") +
                           " is damaged ("));
  EXPECT_TRUE(log.contains("and no free name is left to move it aside"));
  EXPECT_TRUE(log.contains("[ERROR] Cache: Running without an offline request cache ("));

  log.clear();
  // Without a database, storing answers false and logs the loss, reading gives an empty list and
  // removing does nothing. None of them throws, so callers need no special case.
  EXPECT_FALSE(cache->cache_request("heartbeat", Json{{"n", 1}}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[WARNING] Cache: Request for heartbeat lost: "
                                                  "there is no offline request cache"});
  EXPECT_TRUE(cache->get_cached_requests().empty());
  cache->remove_cached(1);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "cache.db")) << "left where it was";
}

TEST_F(CacheManagerTest, OperationsOnADamagedFileThrowAndReleaseTheCache) {
  auto cache = make_cache();
  cache->cache_request("/kept", Json{{"n", 1}});
  std::string good = read_file(dir / "cache.db");
  // Same length, but with each byte 0x5a, so the header that marks a SQLite file is gone. Damage
  // found after the manager was built is reported by an exception, whereas damage found while
  // building it leads to a move.
  write_file(dir / "cache.db", std::string(good.size(), '\x5a'));

  // The message must hold both SQLite's reason and the file name. An exception of another type is
  // not caught here and fails the test.
  auto expect_failure = [](const auto& operation) {
    try {
      operation();
      ADD_FAILURE() << "no exception on a damaged file";
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr("not a database"));
      EXPECT_THAT(error.what(), HasSubstr("cache.db"));
    }
  };
  expect_failure([&] { cache->cache_request("/new", Json::object()); });
  expect_failure([&] { cache->get_cached_requests(); });
  expect_failure([&] { cache->remove_cached(1); });

  // Each failure let go of the lock and the file: with the file repaired the same object works.
  write_file(dir / "cache.db", good);
  // A lock still held from one of the failures would block or fail this call. "/new" is missing
  // from the result because storing it threw, while "/kept" is back with the restored bytes.
  cache->cache_request("/after", Json::object());
  EXPECT_THAT(endpoints_of(cache->get_cached_requests()), ElementsAre("/kept", "/after"));
}

TEST_F(CacheManagerTest, ThreadsStoringReadingAndRemovingAtOnceLoseNoRow) {
  auto cache = make_cache();
  constexpr int writers = 4;
  constexpr int rows_per_writer = 15;
  std::mutex errors_lock;
  std::vector<std::string> errors;
  // An exception leaving a thread's function would end the whole process, so it is caught and its
  // text kept for the main thread. The mutex is needed because several threads may fail at once.
  auto guarded = [&](auto body) {
    return [&, body] {
      try {
        body();
      } catch (const std::exception& error) {
        std::lock_guard guard(errors_lock);
        errors.emplace_back(error.what());
      }
    };
  };

  std::vector<std::thread> threads;
  for (int writer = 0; writer < writers; ++writer) {
    // The writer number is captured by value, since the loop variable changes while the threads
    // run.
    threads.emplace_back(guarded([&, writer] {
      for (int row = 0; row < rows_per_writer; ++row) {
        std::string name = std::to_string(writer) + "-" + std::to_string(row);
        cache->cache_request("keep/" + name, Json{{"writer", writer}, {"row", row}});
        cache->cache_request("drop/" + name, Json::object());
      }
    }));
  }
  // Removes the "drop/" rows as they appear, while the writers are still adding.
  std::set<std::int64_t> removed;
  threads.emplace_back(guarded([&] {
    // Twenty passes need not catch every "drop/" row: a writer may store one after the last pass.
    for (int pass = 0; pass < 20; ++pass) {
      for (const auto& request : cache->get_cached_requests()) {
        if (request.endpoint.starts_with("drop/")) {
          cache->remove_cached(request.id);
          removed.insert(request.id);
        }
      }
    }
  }));
  // The threads use errors, removed and cache by reference, so nothing below may read these before
  // they have ended.
  testing::join_within(threads, "the writers and the remover");
  ASSERT_THAT(errors, ::testing::IsEmpty());
  // Clears what the remover missed. With 4 writers and 15 rows each, 60 "keep/" rows should then
  // be left.
  for (const auto& request : cache->get_cached_requests()) {
    if (request.endpoint.starts_with("drop/")) {
      cache->remove_cached(request.id);
    }
  }

  std::vector<CachedRequest> left = cache->get_cached_requests();
  std::map<std::string, Json> kept;
  std::set<std::int64_t> ids;
  for (const auto& request : left) {
    EXPECT_TRUE(request.endpoint.starts_with("keep/")) << request.endpoint;
    // emplace reports false for a name already present, which would mean that a row was stored
    // twice.
    EXPECT_TRUE(kept.emplace(request.endpoint, request.payload).second) << request.endpoint;
    EXPECT_TRUE(ids.insert(request.id).second) << request.id;
    // An id found here would belong to a removed row that came back, or to a new row that was
    // given a used id.
    EXPECT_FALSE(removed.contains(request.id)) << request.id;
  }
  for (int writer = 0; writer < writers; ++writer) {
    for (int row = 0; row < rows_per_writer; ++row) {
      std::string endpoint = "keep/" + std::to_string(writer) + "-" + std::to_string(row);
      // Has to stop the test on a miss, because kept[endpoint] on the next line would otherwise
      // insert an empty entry.
      ASSERT_TRUE(kept.contains(endpoint)) << endpoint;
      EXPECT_EQ(kept[endpoint], (Json{{"writer", writer}, {"row", row}}));
    }
  }
}

}  // namespace
}  // namespace halvenor
