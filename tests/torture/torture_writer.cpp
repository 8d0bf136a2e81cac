// The writer that the torture test kills: the agent's real writers of config.json,
// policy_cache.json, monitor_state.json and cache.db, run in a loop on the folder it is given with
// content that changes on every write, until a SIGKILL ends it.
//
//   torture_writer FOLDER JOURNAL SHADOW_FOLDER FIRST_SEQUENCE SEED
//
// Before each write it appends to JOURNAL what it is about to write, after the write returns that
// it is done (one write() per line, so that a kill leaves at most a last line without its line
// end, which the reader ignores):
//   begin FILE BASE64      the exact bytes FILE is about to get
//   done FILE              the write of FILE returned success
//   store-begin SEQ / store-done SEQ                  a cache row whose payload has "seq": SEQ
//   delete-begin ID SEQ / delete-done ID SEQ          the row ID (payload "seq": SEQ) deleted
// The exact bytes of a JSON file come from writing the same state first into SHADOW_FOLDER with
// the same code (two objects loaded from copies of the same files, changed alike); after each
// real write the file is read back and compared, so that the announced bytes are checked too.
// Exits only on a failure of its own (a non-zero code with the reason on stderr).

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>

#include "backend/agent_cache.h"
#include "base/base64.h"
#include "base/number.h"
#include "config/agent_config.h"
#include "enforce/agent_monitor.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "support/test_access.h"

namespace halvenor {
namespace {

using testing::read_file;

class Journal {
 public:
  explicit Journal(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
    if (fd_ < 0) {
      throw std::runtime_error("cannot open the journal " + path.string());
    }
  }
  ~Journal() { ::close(fd_); }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // One write() for the whole line. A SIGKILL does not lose what is in the page cache, and the
  // reader is on the same machine, so no fsync is needed for it to see every finished line.
  void line(const std::string& text) {
    const std::string whole = text + "\n";
    const char* next = whole.data();
    std::size_t left = whole.size();
    while (left > 0) {
      const ssize_t written = ::write(fd_, next, left);
      if (written < 0) {
        if (errno == EINTR) {
          continue;
        }
        throw std::runtime_error("cannot write the journal");
      }
      next += written;
      left -= static_cast<std::size_t>(written);
    }
  }

 private:
  int fd_;
};

// Copies FILE of the real folder into the shadow folder (or makes sure it is absent there), so
// that the shadow objects load exactly what the real ones load.
void mirror(const std::filesystem::path& folder, const std::filesystem::path& shadow,
            const char* file) {
  std::filesystem::remove(shadow / file);
  if (std::filesystem::exists(folder / file)) {
    std::filesystem::copy_file(folder / file, shadow / file);
  }
}

// Text of `length` characters that changes with the sequence number.
std::string filler(std::int64_t sequence, std::size_t length) {
  std::string text;
  text.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    text += static_cast<char>('a' + (sequence + static_cast<std::int64_t>(i)) % 26);
  }
  return text;
}

class Writer {
 public:
  static constexpr std::size_t kManyRows = 16;

  Writer(const std::filesystem::path& folder, const std::filesystem::path& journal,
         const std::filesystem::path& shadow, std::int64_t first, std::uint64_t seed)
      : folder_(folder), shadow_(shadow), journal_(journal), sequence_(first), random_(seed) {
    // Every start is within one service day, so the saved day count is always taken over.
    platform_.clock.set_utc(testing::at(2025, 3, 1, 2, 0, 0) + std::chrono::seconds(first % 30000));
    std::filesystem::remove_all(shadow_);
    std::filesystem::create_directories(shadow_);
    for (const char* file : {"config.json", "policy_cache.json", "monitor_state.json"}) {
      mirror(folder_, shadow_, file);
    }
    config_ = std::make_unique<AgentConfig>(platform_.services, folder_);
    shadow_config_ = std::make_unique<AgentConfig>(platform_.services, shadow_);
    cache_ = std::make_unique<CacheManager>(*config_, platform_.clock);
    shadow_cache_ = std::make_unique<CacheManager>(*shadow_config_, platform_.clock);
    if (!cache_->available()) {
      throw std::runtime_error("the cache is not available at start");
    }
    monitor_ = std::make_unique<UsageMonitor>(*config_, *cache_, platform_.services);
    shadow_monitor_ =
        std::make_unique<UsageMonitor>(*shadow_config_, *shadow_cache_, platform_.services);
    journal_.line("start " + std::to_string(::getpid()));
  }

  [[noreturn]] void run() {
    for (;;) {
      ++sequence_;
      platform_.clock.advance(1);
      switch (std::uniform_int_distribution<int>(0, 5)(random_)) {
        case 0:
          save_config();
          break;
        case 1:
          save_policy_cache();
          break;
        case 2:
          save_monitor_state();
          break;
        default:
          store_or_delete_row();
          break;
      }
    }
  }

 private:
  // Sizes from a few bytes to several pages, so that a kill can fall inside one file's writing.
  std::size_t some_length() {
    return std::uniform_int_distribution<std::size_t>(0, 3)(random_) == 0
               ? std::uniform_int_distribution<std::size_t>(4096, 20000)(random_)
               : std::uniform_int_distribution<std::size_t>(0, 200)(random_);
  }

  // Writes the shadow file, announces its bytes, writes the real file, checks it, announces it.
  template <typename Save>
  void write_json(const char* file, Save save) {
    save(*shadow_config_, *shadow_monitor_);
    const std::string expected = read_file(shadow_ / file);
    journal_.line(std::string("begin ") + file + " " + base64_encode(expected));
    save(*config_, *monitor_);
    const std::string written = read_file(folder_ / file);
    if (written != expected) {
      throw std::runtime_error(std::string(file) + " differs from what was announced");
    }
    journal_.line(std::string("done ") + file);
  }

  void save_config() {
    const std::string sequence = std::to_string(sequence_);
    const std::string user = "kid-" + filler(sequence_, some_length());
    write_json("config.json", [&](AgentConfig& config, UsageMonitor&) {
      config.backend_url.set("https://backend-" + sequence + ".example");
      config.device_id.set("device-" + sequence);
      config.target_username.set(user);
      config.nas_username.set(sequence_ % 3 == 0 ? "" : "share-" + sequence);
      config.save_local();
    });
  }

  void save_policy_cache() {
    const std::string message = "remind " + filler(sequence_, some_length());
    const std::int64_t limit = sequence_ % 600;
    write_json("policy_cache.json", [&](AgentConfig& config, UsageMonitor&) {
      config.daily_limit.set(Number::integer(limit));
      config.remind_message.set(message);
      config.pauses_today = static_cast<int>(sequence_ % 3);
      config._save_cache();
    });
  }

  void save_monitor_state() {
    write_json("monitor_state.json", [&](AgentConfig&, UsageMonitor& monitor) {
      testing::access(monitor)._add_active_seconds(10);
      testing::access(monitor)._save_state();
    });
  }

  void store_row() {
    const std::string sequence = std::to_string(sequence_);
    Json payload = Json::object();
    payload["seq"] = sequence_;
    payload["pad"] = filler(sequence_, some_length());
    journal_.line("store-begin " + sequence);
    if (!cache_->cache_request("/api/agent/usage/report", payload)) {
      throw std::runtime_error("storing row " + sequence + " failed");
    }
    journal_.line("store-done " + sequence);
  }

  // Stores a row or deletes one at random, as often as each other while few are stored and
  // only deletes once there are many, so that the file stays small over thousands of rounds.
  void store_or_delete_row() {
    const std::vector<CachedRequest> rows = cache_->get_cached_requests();
    const bool store = rows.empty() || (rows.size() < kManyRows &&
                                        std::uniform_int_distribution<int>(0, 1)(random_) == 0);
    if (store) {
      store_row();
      return;
    }
    const CachedRequest& row =
        rows[std::uniform_int_distribution<std::size_t>(0, rows.size() - 1)(random_)];
    const auto seq = row.payload.find("seq");
    if (seq == row.payload.end() || !seq->is_number_integer()) {
      throw std::runtime_error("row " + std::to_string(row.id) + " has no sequence number");
    }
    const std::string what = std::to_string(row.id) + " " + std::to_string(seq->get<long long>());
    journal_.line("delete-begin " + what);
    cache_->remove_cached(row.id);
    journal_.line("delete-done " + what);
  }

  std::filesystem::path folder_;
  std::filesystem::path shadow_;
  Journal journal_;
  std::int64_t sequence_;
  std::mt19937_64 random_;
  testing::FakePlatform platform_;
  std::unique_ptr<AgentConfig> config_;
  std::unique_ptr<AgentConfig> shadow_config_;
  std::unique_ptr<CacheManager> cache_;
  std::unique_ptr<CacheManager> shadow_cache_;
  std::unique_ptr<UsageMonitor> monitor_;
  std::unique_ptr<UsageMonitor> shadow_monitor_;
};

}  // namespace
}  // namespace halvenor

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: torture_writer FOLDER JOURNAL SHADOW_FOLDER FIRST_SEQUENCE SEED\n";
    return 2;
  }
  try {
    halvenor::Writer writer(argv[1], argv[2], argv[3], std::stoll(argv[4]), std::stoull(argv[5]));
    writer.run();
  } catch (const std::exception& e) {
    std::cerr << "torture_writer: " << e.what() << "\n";
    return 1;
  }
}
