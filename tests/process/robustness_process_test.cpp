// The built agent against what a child can do to its folder and what a slow backend does to its
// start: it must start, enforce and stop as asked whatever it finds.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time_text.h"
#include "process/process_support.h"
#include "support/backend_double.h"

namespace halvenor::testing {
namespace {

// ---------------------------------------------------------------------------------------------
// A damaged request cache

struct DamagedCacheCase {
  // Becomes the last part of the test's name through the generator at the end of the suite, so it
  // must be unique among the cases and hold only letters, digits and underscores.
  std::string name;
  std::function<void(const fs::path&)> damage;  // given the configuration folder
};
// GoogleTest finds this by the type's namespace when it prints a parameter; without it a failure
// would show the struct as raw bytes.
void PrintTo(const DamagedCacheCase& c, std::ostream* os) {
  *os << c.name;
}

class DamagedCache : public ::testing::TestWithParam<DamagedCacheCase> {};

TEST_P(DamagedCache, IsMovedAsideAndTheAgentStartsAndEnforces) {
  Sandbox sandbox;
  fs::create_directories(sandbox.config_dir());
  // The damage is done before the start, so the agent meets it when it first opens the cache.
  GetParam().damage(sandbox.config_dir());
  // Over the limit: the guardian must still count down to the lock.
  write_file(sandbox.config_dir() / "policy_cache.json",
             R"({"dry_run": false, "is_over_limit": true})");

  auto agent = sandbox.start();
  ASSERT_TRUE(started(*agent, sandbox.log_path()));
  ASSERT_TRUE(wait_for_file_content(sandbox.log_path(), "grace period begins", kStartTimeout))
      << read_if_present(sandbox.log_path());
  // Stopping comes before the log and the folder are read, so neither changes under the checks
  // that follow.
  ASSERT_TRUE(stops_cleanly_on_interrupt(*agent));

  const std::string log = read_file(sandbox.log_path());
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(sandbox.config_dir())) {
    // The rest of the name is left open here; the name found is then compared with the one the log
    // gives.
    if (entry.path().filename().string().starts_with("cache.db.damaged-")) {
      aside.push_back(entry.path());
    }
  }
  ASSERT_EQ(aside.size(), 1u) << log;
  // The text ends at the opening bracket because the reason inside it may differ from one kind of
  // damage to another. A count of one also rules out a second report of the same damage.
  EXPECT_EQ(count_of(log, "[ERROR] Cache: The request cache " +
                              (sandbox.config_dir() / "cache.db").string() + " is damaged ("),
            1u)
      << log;
  EXPECT_NE(log.find("); moved it to " + aside[0].string() + " and starting a new one"),
            std::string::npos)
      << log;
  // SQLite writes this header with the first page, and a database that was opened but never
  // written is an empty file. So the check also shows that something was stored in the new one.
  EXPECT_TRUE(read_if_present(sandbox.config_dir() / "cache.db").starts_with("SQLite format 3"))
      << "a fresh database in its place";
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedCache,
                         ::testing::Values(DamagedCacheCase{"Noise",
                                                            [](const fs::path& config) {
                                                              write_file(config / "cache.db",
                                                                         noise_bytes(16384));
                                                            }},
                                           DamagedCacheCase{"Folder",
                                                            [](const fs::path& config) {
                                                              // A folder that is not empty can neither be opened
                                                              // as a database nor deleted by a plain remove, but a
                                                              // rename moves it whole.
                                                              fs::create_directories(
                                                                  config / "cache.db" / "inner");
                                                            }}),
                         [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------------------------
// A crafted saved policy

TEST(CraftedFiles, APolicyCacheNestedTooDeeplyIsReportedAndTheAgentStarts) {
  Sandbox sandbox;
  fs::create_directories(sandbox.config_dir());
  // The brackets balance, so the text is valid JSON and only its depth can be refused: 100,000
  // arrays inside one object make 100,001 levels against a limit of 64.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // With today's date in both files, neither can be passed over as left from another day.
  const std::string today = service_day(std::chrono::system_clock::now());
  write_file(sandbox.config_dir() / "policy_cache.json",
             R"({"pause_date": ")" + today + R"(", "pauses_today": )" + deep + "}");
  write_file(sandbox.config_dir() / "monitor_state.json",
             R"({"date": ")" + today + R"(", "total_seconds": )" + deep + "}");
  write_file(sandbox.config_dir() / "config.json", R"({"device_id": )" + deep + "}");

  auto agent = sandbox.start();
  ASSERT_TRUE(started(*agent, sandbox.log_path()));
  ASSERT_TRUE(stops_cleanly_on_interrupt(*agent));

  // The configuration's warnings come before the log is open; the monitor's is logged.
  const std::string errors = read_if_present(agent->stderr_path());
  EXPECT_NE(errors.find("Failed to load config file: the JSON nests deeper than 64 levels"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("Failed to load cached policy: the JSON nests deeper than 64 levels"),
            std::string::npos)
      << errors;
  EXPECT_NE(read_file(sandbox.log_path())
                .find("[WARNING] Monitor: Failed to load state: the JSON nests deeper than 64 "
                      "levels"),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Ctrl+C while the start waits for the backend

TEST(InterruptedStart, EndsAtOnceWhileTheFirstSynchronisationWaitsForTheBackend) {
  Sandbox sandbox;
  BackendDouble backend;
  // Longer than the agent waits for an answer: without an interrupt the start would go on
  // after its time-out and start every worker.
  backend.answer("POST", "/api/agent/register", {200, R"({"data": {"device_id": "d"}})", 60s});
  fs::create_directories(sandbox.config_dir());
  write_file(sandbox.config_dir() / "config.json",
             R"({"backend_url": ")" + backend.url() + R"("})");

  auto agent = sandbox.start();
  // The interrupt must fall while the request is open. Sent earlier, it could end the start before
  // the agent had asked the backend anything.
  ASSERT_TRUE(backend.wait_for_requests("/api/agent/register", 1, kStartTimeout))
      << read_if_present(sandbox.log_path());
  agent->interrupt();
  ASSERT_EQ(agent->wait_for_exit(kExitTimeout), 0) << read_if_present(agent->stderr_path());

  const std::string log = read_file(sandbox.log_path());
  // Worker starts are logged as "Thread 'name' started", so the bare prefix catches whichever
  // worker comes first.
  EXPECT_EQ(log.find("Thread '"), std::string::npos) << "the start went on:\n" << log;
  EXPECT_EQ(log.find("Network error during registration"), std::string::npos)
      << "the interrupt waited for the time-out:\n"
      << log;
  EXPECT_EQ(count_of(log, kStopping), 1u) << log;
  EXPECT_EQ(count_of(log, kStopped), 1u) << log;
}

// ---------------------------------------------------------------------------------------------
// The single-instance marker without a runtime folder

TEST(SingleInstanceMarker, WithoutARuntimeFolderLivesInAPrivateFolderOfTheUser) {
  Sandbox sandbox;
  const std::map<std::string, std::optional<std::string>> no_runtime = {
      {"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}};
  auto first = sandbox.start({}, no_runtime);
  ASSERT_TRUE(started(*first, sandbox.log_path()));

  const fs::path folder = sandbox.home() / ".cache" / "halvenor";
  EXPECT_TRUE(fs::exists(folder / "HalvenorAgentMutex.lock"));
  struct stat status {};
  // Asserted, because a failed call would leave the zeroed struct and the next check would report
  // a misleading mode.
  ASSERT_EQ(::stat(folder.c_str(), &status), 0);
  // The mask drops the file type bits: a folder's 040700 becomes 0700, open to its owner and
  // closed to group and others.
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // Started with the same environment while the first still runs, so both look for the marker in
  // the same folder.
  auto second = sandbox.start({}, no_runtime);
  EXPECT_EQ(second->wait_for_exit(kExitTimeout), 1);
  EXPECT_NE(read_if_present(second->stdout_path()).find(kAnotherInstance), std::string::npos);
  // The refused start must leave the first agent running and still able to answer an interrupt.
  ASSERT_TRUE(stops_cleanly_on_interrupt(*first));
}

}  // namespace
}  // namespace halvenor::testing
