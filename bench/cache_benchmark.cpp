// What the offline request cache costs as it fills up: storing, reading and removing N requests
// on a real file with the system clock, each operation on its own connection as in the agent.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/agent_cache.h"
#include "config/agent_config.h"
#include "base/json_text.h"
#include "base/time_text.h"
#include "platform/clock.h"
#include "platform/platform.h"

namespace halvenor {
namespace {

// A payload of the size and shape the agent queues while offline (a usage report), with some
// non-ASCII text so that the stored form carries escapes.
Json sample_payload(std::int64_t index) {
  return Json{{"device_id", "4c4c4544-0042-3510-8052-b4c04f4e4d32"},
              {"username", "小明"},
              {"minutes", index % 120},
              {"window", "Minecraft Launcher"},
              {"reported_at", "2024-05-01T08:30:15.250000+00:00"}};
}

// A fresh folder with a cache in it, removed with everything in it at the end.
class CacheFolder {
 public:
  CacheFolder() : path_(make_unique_folder()) {
    // The native services are only needed to build the configuration; the cache uses just the
    // folder and the clock.
    native_ = platform::make_native_platform();
    config_ = std::make_unique<AgentConfig>(native_->services(), path_);
    cache_ = std::make_unique<CacheManager>(*config_, clock_);
  }
  ~CacheFolder() {
    cache_.reset();
    config_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  CacheFolder(const CacheFolder&) = delete;
  CacheFolder& operator=(const CacheFolder&) = delete;

  CacheManager& cache() { return *cache_; }

  // Starts over with an empty cache file.
  void reset() {
    cache_.reset();
    std::filesystem::remove(path_ / "cache.db");
    cache_ = std::make_unique<CacheManager>(*config_, clock_);
  }

  // Puts `count` requests in at once, in one transaction, so that preparing a run does not
  // cost as much as the run itself.
  void fill(std::int64_t count) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(cache_->db_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(db);
      throw std::runtime_error("cannot open the cache to fill it");
    }
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO cache (endpoint, payload, created_at) VALUES (?, ?, ?)", -1,
                       &insert, nullptr);
    std::string created_at = format_utc_instant(clock_.utc_now());
    for (std::int64_t i = 0; i < count; ++i) {
      std::string payload = to_json_text(sample_payload(i), JsonStyle::payload());
      sqlite3_bind_text(insert, 1, "/api/agent/usage", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, payload.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, created_at.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    int status = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (status != SQLITE_OK) {
      throw std::runtime_error("cannot fill the cache");
    }
  }

  std::uintmax_t file_size() const { return std::filesystem::file_size(path_ / "cache.db"); }

 private:
  static std::filesystem::path make_unique_folder() {
    static int serial = 0;
    std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("halvenor-cache-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    std::filesystem::create_directories(path);
    return path;
  }

  std::filesystem::path path_;
  platform::SystemClock clock_;
  std::unique_ptr<platform::NativePlatform> native_;
  std::unique_ptr<AgentConfig> config_;
  std::unique_ptr<CacheManager> cache_;
};

// The time of one request, from the iteration time and the requests per iteration. The cases
// use wall time: the cost is mostly waiting for the disk, which CPU time leaves out.
benchmark::Counter per_request(std::int64_t requests) {
  return benchmark::Counter(
      static_cast<double>(requests),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_StoreRequests(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  CacheFolder folder;
  std::vector<Json> payloads;
  for (std::int64_t i = 0; i < count; ++i) {
    payloads.push_back(sample_payload(i));
  }
  for (auto _ : state) {
    state.PauseTiming();
    folder.reset();
    state.ResumeTiming();
    for (const Json& payload : payloads) {
      folder.cache().cache_request("/api/agent/usage", payload);
    }
  }
  state.counters["s_per_request"] = per_request(count);
  state.counters["db_bytes"] = static_cast<double>(folder.file_size());
}

void BM_ReadRequests(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  CacheFolder folder;
  folder.fill(count);
  for (auto _ : state) {
    std::vector<CachedRequest> requests = folder.cache().get_cached_requests();
    if (static_cast<std::int64_t>(requests.size()) != count) {
      state.SkipWithError("the cache did not return every stored request");
      break;
    }
    benchmark::DoNotOptimize(requests.data());
  }
  state.counters["s_per_request"] = per_request(count);
  state.counters["db_bytes"] = static_cast<double>(folder.file_size());
}

void BM_RemoveRequests(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  CacheFolder folder;
  for (auto _ : state) {
    state.PauseTiming();
    folder.reset();
    folder.fill(count);
    std::vector<CachedRequest> requests = folder.cache().get_cached_requests();
    state.ResumeTiming();
    for (const CachedRequest& request : requests) {
      folder.cache().remove_cached(request.id);
    }
  }
  if (!folder.cache().get_cached_requests().empty()) {
    state.SkipWithError("requests were left after removing all of them");
  }
  state.counters["s_per_request"] = per_request(count);
}

BENCHMARK(BM_StoreRequests)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadRequests)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RemoveRequests)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace halvenor

BENCHMARK_MAIN();
