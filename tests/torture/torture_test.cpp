// Kills the writer (torture_writer.cpp: the agent's real writers of its four files, in a loop)
// with SIGKILL at random moments, again and again on the same folder, and after each kill checks
// what it left as the next start of the agent would find it:
//   - each JSON file is absent only if it never was written, parses, and holds exactly its
//     content before the interrupted write or the content that write was about to give it;
//   - cache.db passes PRAGMA integrity_check, holds every row whose store returned and none whose
//     delete returned (a row being stored or deleted at the kill may be either way), and no row
//     that nobody stored;
//   - no temporary file is left that no later write clears: a temporary file of a killed write
//     may stay only until the next write of the same file has returned, and the SQLite journal
//     only until the next start has opened the cache;
//   - the real loaders start on the folder without a single warning;
//   - the final names of the JSON files are never written in place: an inotify watch on the
//     folder sees them change only by the rename that puts a whole new file there. This holds on
//     every write, not only those a kill happens to cut, so a writer that truncated and rewrote
//     a file in place fails the run even when no kill lands inside its write.
// A SIGKILL ends the process and nothing else: what it wrote is in the page cache and stays, so
// this finds faults of an interrupted sequence (half-written temporary files, torn files under the
// final name, half-done SQLite transactions), not those of a power loss.
//
// HALVENOR_TORTURE_KILLS sets the number of kills (default kDefaultKills, what CI runs) and
// HALVENOR_TORTURE_SEED the seed (default: a random one; the seed is printed either way).

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/agent_cache.h"
#include "base/base64.h"
#include "base/json_text.h"
#include "config/agent_config.h"
#include "enforce/agent_monitor.h"
#include "support/child_process.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvenor {
namespace {

using testing::ChildProcess;
using testing::FakePlatform;
using testing::LogCapture;
using testing::TempDir;

constexpr int kDefaultKills = 300;
// Most kills fall anywhere from the moment the writer has built its objects to this long after
// it: across a few dozen writes. One in kEarlyKillOneIn falls up to kEarlyKillMicroseconds after
// it was started instead, during its start-up, whatever that takes on this machine.
constexpr int kLongestLifeMicroseconds = 100'000;
constexpr int kEarlyKillOneIn = 10;
constexpr int kEarlyKillMicroseconds = 5'000;
// How long a writer may take to start: far beyond what it needs, even on a busy machine.
constexpr auto kStartLimit = std::chrono::seconds(60);
// Fault messages printed in full; past them only the counts go on.
constexpr int kFaultsShown = 30;

const char* const kJsonFiles[] = {"config.json", "policy_cache.json", "monitor_state.json"};

std::uint64_t number_from_environment(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') {
    return fallback;
  }
  return std::stoull(text);
}

std::optional<std::string> read_if_present(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) {
    return std::nullopt;
  }
  return testing::read_file(path);
}

// One finished line of the writer's journal.
struct Event {
  std::string kind;      // begin, done, store-begin, store-done, delete-begin, delete-done, start
  std::string file;      // begin and done
  std::string content;   // begin
  std::int64_t id = 0;   // delete-*
  std::int64_t seq = 0;  // store-* and delete-*
};

std::vector<Event> read_journal(const std::filesystem::path& path) {
  std::vector<Event> events;
  const std::string text = read_if_present(path).value_or("");
  std::size_t start = 0;
  // A line without its line end is one the kill cut short: the write it announces never began.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::istringstream line(text.substr(start, end - start));
    Event event;
    line >> event.kind;
    if (event.kind == "begin") {
      std::string encoded;
      line >> event.file >> encoded;
      const auto decoded = base64_decode(encoded);
      if (!decoded) {
        throw std::runtime_error("journal: undecodable content for " + event.file);
      }
      event.content = *decoded;
    } else if (event.kind == "done") {
      line >> event.file;
    } else if (event.kind == "store-begin" || event.kind == "store-done") {
      line >> event.seq;
    } else if (event.kind == "delete-begin" || event.kind == "delete-done") {
      line >> event.id >> event.seq;
    } else if (event.kind != "start") {
      throw std::runtime_error("journal: unknown line " + text.substr(start, end - start));
    }
    events.push_back(event);
  }
  return events;
}

// The process id in a temporary file name ".{file}.tmp-{pid}-{counter}" of one of the JSON files.
std::optional<std::pair<std::string, long>> temporary_of(const std::string& name) {
  for (const char* file : kJsonFiles) {
    const std::string prefix = "." + std::string(file) + ".tmp-";
    if (name.rfind(prefix, 0) == 0) {
      return std::pair<std::string, long>(file, std::atol(name.c_str() + prefix.size()));
    }
  }
  return std::nullopt;
}

// Whether a process of this id may be running (or cannot be asked): what the writes check too.
bool process_may_run(long pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// A rollback journal that SQLite would play back into the database: one that begins with the
// journal's magic number (the header that a finished or rolled-back transaction zeroes).
bool hot_journal(const std::filesystem::path& path) {
  static const unsigned char kMagic[] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  const std::string bytes = read_if_present(path).value_or("");
  return bytes.size() >= sizeof kMagic && std::memcmp(bytes.data(), kMagic, sizeof kMagic) == 0;
}

// An inotify watch on the folder, for what happens under the final names of the JSON files. A
// rename onto the name (IN_MOVED_TO) is how a file is replaced whole; anything else under that
// name (created, opened for writing and closed, written, truncated, its attributes changed,
// deleted or renamed away) means a reader could meet a torn or missing file.
class FinalNameWatch {
 public:
  // Makes the folder when it is missing, so that the watch sees its first file come too.
  explicit FinalNameWatch(const std::filesystem::path& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    std::filesystem::create_directories(folder);
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), kEvents) < 0) {
      const std::string reason = std::strerror(errno);
      if (fd_ >= 0) {
        ::close(fd_);
      }
      throw std::runtime_error("cannot watch " + folder.string() + ": " + reason);
    }
  }
  ~FinalNameWatch() { ::close(fd_); }
  FinalNameWatch(const FinalNameWatch&) = delete;
  FinalNameWatch& operator=(const FinalNameWatch&) = delete;

  // Reads every event queued so far: what was done in place, one text each, and the renames
  // that replaced a file are counted.
  std::vector<std::string> drain() {
    std::vector<std::string> in_place;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        break;  // EAGAIN: nothing more queued
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          in_place.push_back("events were lost (the inotify queue overflowed)");
          continue;
        }
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        if (!is_final_name(name)) {
          continue;
        }
        if (event->mask == IN_MOVED_TO) {
          ++replaced_[name];
        } else {
          in_place.push_back(name + ": " + describe(event->mask));
        }
      }
    }
    return in_place;
  }

  int replaced(const std::string& file) const {
    const auto found = replaced_.find(file);
    return found == replaced_.end() ? 0 : found->second;
  }

 private:
  static constexpr std::uint32_t kEvents =
      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

  static bool is_final_name(const std::string& name) {
    for (const char* file : kJsonFiles) {
      if (name == file) {
        return true;
      }
    }
    return false;
  }

  static std::string describe(std::uint32_t mask) {
    std::string text;
    const std::pair<std::uint32_t, const char*> kinds[] = {{IN_CREATE, "created"},
                                                           {IN_MODIFY, "written"},
                                                           {IN_CLOSE_WRITE, "closed after writing"},
                                                           {IN_ATTRIB, "attributes changed"},
                                                           {IN_DELETE, "deleted"},
                                                           {IN_MOVED_FROM, "renamed away"}};
    for (const auto& [bit, word] : kinds) {
      if ((mask & bit) != 0) {
        text += (text.empty() ? "" : ", ") + std::string(word);
      }
    }
    return text.empty() ? "event " + std::to_string(mask) : text;
  }

  int fd_;
  std::map<std::string, int> replaced_;
};

// The rows of cache.db by id, with the sequence number of each payload; fails on a database that
// does not pass its integrity check.
class Database {
 public:
  explicit Database(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &handle_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open cache.db: " + std::string(sqlite3_errmsg(handle_)));
    }
  }
  ~Database() { sqlite3_close(handle_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  std::vector<std::string> integrity_check() const {
    std::vector<std::string> answers;
    query("PRAGMA integrity_check", [&](sqlite3_stmt* row) {
      answers.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)));
    });
    return answers;
  }

  std::map<std::int64_t, std::int64_t> rows() const {
    std::map<std::int64_t, std::int64_t> found;
    query("SELECT id, payload FROM cache", [&](sqlite3_stmt* row) {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
      const auto payload = parse_json_text(text == nullptr ? "" : text);
      std::int64_t seq = -1;
      if (payload && payload.value().is_object() && payload.value().contains("seq") &&
          payload.value()["seq"].is_number_integer()) {
        seq = payload.value()["seq"].get<std::int64_t>();
      }
      found[sqlite3_column_int64(row, 0)] = seq;
    });
    return found;
  }

 private:
  template <typename Each>
  void query(const char* sql, Each each) const {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle_, sql, -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(handle_));
    }
    int status;
    while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
      each(statement);
    }
    sqlite3_finalize(statement);
    if (status != SQLITE_DONE) {
      throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(handle_));
    }
  }

  sqlite3* handle_ = nullptr;
};

struct Figures {
  int kills = 0;
  int mid_write = 0;  // the last thing the writer announced was a write it had not finished
  // Of those: in a JSON file's write, before its temporary file was made, with its temporary
  // file there (before the rename) or with the new content in place (after it); in a cache
  // store; in a cache delete. The five add up to mid_write.
  int mid_json_before_temporary = 0;  // announced, its temporary file not made yet
  int mid_json_before_rename = 0;
  int mid_json_after_rename = 0;
  int mid_store = 0;
  int mid_delete = 0;
  int writes_completed = 0;
  int corrupt_files = 0;
  int lost_rows = 0;
  int wrong_rows = 0;  // rows back after their delete returned, or rows nobody stored
  int leftover_temporaries = 0;
  int start_warnings = 0;
  int written_in_place = 0;  // changes to a final name other than the rename that replaces it
};

class Torture {
 public:
  // The folder exists from the start, as the agent's does once it has run: a writer killed
  // before it has built anything leaves it as it was.
  explicit Torture(std::uint64_t seed) : random_(seed), seed_(seed) {
    std::filesystem::create_directories(folder_);
  }

  void run(int kills) {
    for (int round = 1; round <= kills && !writer_failed_; ++round) {
      round_ = round;
      kill_one_writer();
    }
  }

  const Figures& figures() const { return figures_; }
  const FinalNameWatch& watch() const { return watch_; }
  bool writer_failed() const { return writer_failed_; }

 private:
  void fault(int& count, const std::string& what) {
    ++count;
    if (++faults_shown_ <= kFaultsShown) {
      ADD_FAILURE() << "round " << round_ << " (seed " << seed_ << "): " << what;
    }
  }

  void kill_one_writer() {
    const std::filesystem::path journal = work_ / "journal.txt";
    std::filesystem::remove(journal);
    const std::int64_t first = static_cast<std::int64_t>(round_) * 1'000'000;
    std::map<std::string, std::string> environment;
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        environment[name] = value;
      }
    }
    const bool early = std::uniform_int_distribution<int>(1, kEarlyKillOneIn)(random_) == 1;
    const auto life = std::chrono::microseconds(std::uniform_int_distribution<int>(
        0, early ? kEarlyKillMicroseconds : kLongestLifeMicroseconds)(random_));
    pid_t pid = -1;
    {
      ChildProcess writer(HALVENOR_TORTURE_WRITER_PATH,
                          {folder_.string(), journal.string(), (work_ / "shadow").string(),
                           std::to_string(first), std::to_string(random_())},
                          environment, work_ / "output");
      pid = writer.pid();
      if (!early && !wait_for_start(writer, journal)) {
        writer_failed_ = true;
        ADD_FAILURE() << "round " << round_ << ": the writer did not start: "
                      << read_if_present(writer.stderr_path()).value_or("");
        return;
      }
      std::this_thread::sleep_for(life);
      writer.kill();
      const std::optional<int> code = writer.wait_for_exit(std::chrono::milliseconds(0));
      if (code != 128 + SIGKILL) {
        writer_failed_ = true;
        ADD_FAILURE() << "round " << round_ << ": the writer ended by itself with code "
                      << code.value_or(-1) << ": "
                      << read_if_present(writer.stderr_path()).value_or("");
        return;
      }
    }
    ++figures_.kills;
    const std::vector<Event> events = read_journal(journal);
    if (!events.empty() && events.back().kind.find("begin") != std::string::npos) {
      ++figures_.mid_write;
      const Event& last = events.back();
      if (last.kind == "store-begin") {
        ++figures_.mid_store;
      } else if (last.kind == "delete-begin") {
        ++figures_.mid_delete;
      } else if (read_if_present(folder_ / last.file) == last.content) {
        ++figures_.mid_json_after_rename;
      } else if (has_temporary_of(last.file, static_cast<long>(pid))) {
        ++figures_.mid_json_before_rename;
      } else {
        ++figures_.mid_json_before_temporary;
      }
    }
    for (const Event& event : events) {
      if (event.kind.find("done") != std::string::npos) {
        ++figures_.writes_completed;
      }
    }
    check_json_files(events);
    check_final_names();
    track_temporaries(events, static_cast<long>(pid));
    check_folder(/*after_start=*/false);
    start_again();
    check_folder(/*after_start=*/true);
    check_rows(events);
  }

  // Waits for the writer's first journal line, which it writes once its objects are built.
  static bool wait_for_start(ChildProcess& writer, const std::filesystem::path& journal) {
    const auto limit = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < limit && writer.running()) {
      if (read_if_present(journal).value_or("").find('\n') != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }

  bool has_temporary_of(const std::string& file, long pid) const {
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      const auto temporary = temporary_of(entry.path().filename().string());
      if (temporary && temporary->first == file && temporary->second == pid) {
        return true;
      }
    }
    return false;
  }

  // Each JSON file holds its content before the interrupted write or the one announced for it.
  void check_json_files(const std::vector<Event>& events) {
    for (const char* file : kJsonFiles) {
      std::optional<std::string> before = content_[file];
      std::optional<std::string> announced;
      for (const Event& event : events) {
        if (event.file != file) {
          continue;
        }
        if (event.kind == "begin") {
          announced = event.content;
        } else if (event.kind == "done") {
          before = announced;
          announced.reset();
        }
      }
      const std::optional<std::string> found = read_if_present(folder_ / file);
      if (found) {
        const auto parsed = parse_json_text(*found);
        if (!parsed || !parsed.value().is_object()) {
          fault(figures_.corrupt_files,
                std::string(file) + " does not parse as an object: " + found->substr(0, 200));
          content_[file] = found;
          continue;
        }
      }
      if (found != before && (!announced || found != announced)) {
        fault(figures_.corrupt_files, std::string(file) +
                                          " holds neither its old nor its new content: " +
                                          found.value_or("(absent)").substr(0, 200));
      }
      content_[file] = found;
    }
  }

  // What the writer (and the last start) did under the final names since the last look.
  void check_final_names() {
    for (const std::string& change : watch_.drain()) {
      fault(figures_.written_in_place, "written in place: " + change);
    }
  }

  // Which writers' temporary files may still be there: a write that returned has cleared those
  // of every writer killed before it; a write under way at the kill may have left its own.
  void track_temporaries(const std::vector<Event>& events, long pid) {
    for (const char* file : kJsonFiles) {
      std::optional<std::string> last;
      for (const Event& event : events) {
        if (event.file == file) {
          last = event.kind;
          if (event.kind == "done") {
            may_stay_[file].clear();
          }
        }
      }
      if (last == "begin") {
        may_stay_[file].insert(pid);
      }
    }
  }

  // Only the agent's own files, temporary files that may still be there, and (until the next
  // start) the SQLite journal of a transaction the kill cut short.
  void check_folder(bool after_start) {
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (name == "cache.db" || name == "config.json" || name == "policy_cache.json" ||
          name == "monitor_state.json") {
        continue;
      }
      if (name == "cache.db-journal") {
        // SQLite's own journal, of a fixed name: a hot one (with its header) must have been
        // played back by the start; one whose header is zeroed is ignored by SQLite and replaced
        // by the next write.
        if (after_start && hot_journal(entry.path())) {
          fault(figures_.leftover_temporaries, "cache.db-journal is still hot after a start");
        }
        continue;
      }
      if (const auto temporary = temporary_of(name)) {
        // Counted once, however many rounds it then stays. One whose process id another,
        // running process has taken since is rightly kept by the writes: it is not counted.
        if (may_stay_[temporary->first].count(temporary->second) == 0 &&
            !process_may_run(temporary->second) && reported_.insert(name).second) {
          fault(figures_.leftover_temporaries, name + " stays after a later write returned");
        }
        continue;
      }
      // A damaged cache.db moved aside is a corrupt file too.
      if (reported_.insert(name).second) {
        fault(figures_.corrupt_files, "unexpected file " + name);
      }
    }
  }

  // The agent's start on the folder: both JSON files, the day count and the cache, loaded by the
  // real code, with no complaint; the cache opened by it plays back a cut-short transaction.
  void start_again() {
    LogCapture log(logging::Level::warning);
    FakePlatform platform;
    platform.clock.set_utc(testing::at(2025, 3, 1, 2, 0, 0));  // the writer's service day
    AgentConfig config(platform.services, folder_);
    CacheManager cache(config, platform.clock);
    UsageMonitor monitor(config, cache, platform.services);
    if (!cache.available()) {
      fault(figures_.corrupt_files, "the cache is not available at start");
    }
    cache.get_cached_requests();
    for (const std::string& line : log.lines()) {
      fault(figures_.start_warnings, "at start: " + line);
    }
    if (const auto state = content_["monitor_state.json"]) {
      const double saved = parse_json_text(*state).value()["total_seconds"].get<double>();
      if (monitor.get_active_minutes() * 60.0 - saved > 1e-6 ||
          saved - monitor.get_active_minutes() * 60.0 > 1e-6) {
        fault(figures_.corrupt_files, "the day count loaded is not the one saved");
      }
    }
  }

  // Every row stored and not since deleted is there; no deleted row and no unknown row is.
  void check_rows(const std::vector<Event>& events) {
    std::map<std::int64_t, std::int64_t> found;
    try {
      Database database(folder_ / "cache.db");
      const std::vector<std::string> integrity = database.integrity_check();
      if (integrity != std::vector<std::string>{"ok"}) {
        fault(figures_.corrupt_files,
              "cache.db fails its integrity check: " + (integrity.empty() ? "" : integrity[0]));
      }
      found = database.rows();
    } catch (const std::exception& e) {
      fault(figures_.corrupt_files, e.what());
      return;
    }
    std::set<std::int64_t> stored_seqs;   // store returned
    std::set<std::int64_t> begun_seqs;    // store began
    std::set<std::int64_t> deleting_ids;  // delete began
    std::set<std::int64_t> deleted_ids;   // delete returned
    for (const Event& event : events) {
      if (event.kind == "store-begin") {
        begun_seqs.insert(event.seq);
      } else if (event.kind == "store-done") {
        stored_seqs.insert(event.seq);
      } else if (event.kind == "delete-begin") {
        deleting_ids.insert(event.id);
      } else if (event.kind == "delete-done") {
        deleted_ids.insert(event.id);
      }
    }
    std::set<std::int64_t> found_seqs;
    for (const auto& [id, seq] : found) {
      found_seqs.insert(seq);
    }
    for (const auto& [id, seq] : rows_) {
      if (deleting_ids.count(id) == 0 && found.count(id) == 0) {
        fault(figures_.lost_rows, "row " + std::to_string(id) +
                                      " stored in an earlier round "
                                      "is gone");
      }
    }
    for (std::int64_t seq : stored_seqs) {
      bool deleting = false;
      for (const Event& event : events) {
        deleting = deleting || (event.kind == "delete-begin" && event.seq == seq);
      }
      if (!deleting && found_seqs.count(seq) == 0) {
        fault(figures_.lost_rows, "row with seq " + std::to_string(seq) +
                                      " is gone after its "
                                      "store returned");
      }
    }
    for (std::int64_t id : deleted_ids) {
      if (found.count(id) != 0) {
        fault(figures_.wrong_rows, "row " + std::to_string(id) + " is back after its delete");
      }
    }
    for (const auto& [id, seq] : found) {
      if (rows_.count(id) == 0 && begun_seqs.count(seq) == 0) {
        fault(figures_.wrong_rows,
              "row " + std::to_string(id) + " (seq " + std::to_string(seq) + ") was never stored");
      }
    }
    rows_ = found;
  }

  TempDir work_;
  std::filesystem::path folder_ = work_ / "config";
  FinalNameWatch watch_{folder_};
  std::mt19937_64 random_;
  std::uint64_t seed_;
  int round_ = 0;
  int faults_shown_ = 0;
  bool writer_failed_ = false;
  Figures figures_;
  std::map<std::string, std::optional<std::string>> content_;
  std::map<std::string, std::set<long>> may_stay_;
  std::map<std::int64_t, std::int64_t> rows_;
  std::set<std::string> reported_;
};

TEST(TortureTest, KilledWritersLeaveEveryFileWholeAndNoLitter) {
  const int kills =
      static_cast<int>(number_from_environment("HALVENOR_TORTURE_KILLS", kDefaultKills));
  const std::uint64_t seed =
      number_from_environment("HALVENOR_TORTURE_SEED", std::random_device{}());
  std::cout << "torture: seed " << seed << " (HALVENOR_TORTURE_SEED=" << seed
            << " repeats this run), " << kills << " kills" << std::endl;
  const auto started = std::chrono::steady_clock::now();

  Torture torture(seed);
  torture.run(kills);

  const Figures& f = torture.figures();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "torture: kills=" << f.kills << " mid_write=" << f.mid_write
            << " mid_json_before_temporary=" << f.mid_json_before_temporary
            << " mid_json_before_rename=" << f.mid_json_before_rename
            << " mid_json_after_rename=" << f.mid_json_after_rename << " mid_store=" << f.mid_store
            << " mid_delete=" << f.mid_delete << " writes_completed=" << f.writes_completed
            << " corrupt_files=" << f.corrupt_files << " lost_rows=" << f.lost_rows
            << " wrong_rows=" << f.wrong_rows << " leftover_temp_files=" << f.leftover_temporaries
            << " start_warnings=" << f.start_warnings << " written_in_place=" << f.written_in_place
            << " seconds=" << seconds << std::endl;
  EXPECT_FALSE(torture.writer_failed());
  EXPECT_EQ(f.kills, kills);
  // Kills that fell while a write was under way are the point of the exercise: a run long enough
  // that has none did not test what it should.
  if (kills >= 50) {
    EXPECT_GT(f.mid_write, 0);
  }
  EXPECT_EQ(f.corrupt_files, 0);
  EXPECT_EQ(f.lost_rows, 0);
  EXPECT_EQ(f.wrong_rows, 0);
  EXPECT_EQ(f.leftover_temporaries, 0);
  EXPECT_EQ(f.start_warnings, 0);
  EXPECT_EQ(f.written_in_place, 0);
  // The watch is live: over a run this long every file was replaced by a rename it saw.
  if (kills >= 50) {
    for (const char* file : kJsonFiles) {
      EXPECT_GT(torture.watch().replaced(file), 0) << file;
    }
  }
}

}  // namespace
}  // namespace halvenor
