// The Windows agent with a folder or a huge file in the place of one of its files (Windows has
// no FIFOs; devices and pipes are refused by the reader, see the platform tests). Each is a
// damaged file: the agent says so, naming the file and the reason, and starts all its workers.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/wide_text.h"
#include "process/windows/running_agent.h"
#include "support/env_override.h"
#include "support/temp_dir.h"
#include "support/windows/win32_test_support.h"

namespace halvenor::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvenor::testing::EnvOverride;
using halvenor::testing::host_program_path;
using halvenor::testing::read_if_present;
using halvenor::testing::RunningAgent;
using halvenor::testing::TempDir;
using halvenor::testing::write_file;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Polls every 100 ms until `condition` holds or the limit passes; generous, as Wine starts slowly.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

struct HostileCase {
  std::string name;
  std::string file;     // in the configuration folder
  std::string warning;  // how its loader says that it could not load it
  bool on_stderr;       // else in the log
  std::function<void(const fs::path&)> make;
  std::string reason;
};
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

const std::function<void(const fs::path&)> kFolder = [](const fs::path& path) {
  fs::create_directories(path / "inside");
};
// 2 GiB without writing them: the file system leaves a hole.
const std::function<void(const fs::path&)> kHugeFile = [](const fs::path& path) {
  write_file(path, "{");
  fs::resize_file(path, std::uintmax_t{2} << 30);
};

class NotAFile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(NotAFile, IsLoggedAsDamagedAndTheAgentStartsAllItsWorkers) {
  const HostileCase& c = GetParam();
  const fs::path agent_program = host_program_path(HALVENOR_AGENT_PATH);
  ASSERT_TRUE(fs::exists(agent_program)) << to_utf8(agent_program.native());
  TempDir dir;
  const fs::path config = dir.path() / "config";
  fs::create_directories(config);
  const fs::path path = config / c.file;
  c.make(path);
  const fs::path log = config / "logs" / "agent.log";
  EnvOverride config_dir("HALVENOR_CONFIG_DIR", to_utf8(config.native()));
  EnvOverride debug("HALVENOR_DEBUG", std::nullopt);

  RunningAgent agent(dir.path() / "stdout.txt", dir.path() / "stderr.txt");
  ASSERT_TRUE(agent.started()) << win32_error_text(agent.error());
  const auto errors = [&] { return read_if_present(dir.path() / "stderr.txt"); };
  ASSERT_TRUE(eventually([&] {
    return read_if_present(log).find("[INFO] Agent: Thread 'overlay' started") != std::string::npos;
  })) << "the start did not reach its workers; log:\n"
      << read_if_present(log) << "\nstderr:\n"
      << errors();

  const std::string warning = c.warning + "cannot read " + to_utf8(path.native()) + ": " + c.reason;
  const std::string where = c.on_stderr ? errors() : read_if_present(log);
  EXPECT_EQ(count_of(where, warning), 1u) << warning << "\nin:\n" << where;
  EXPECT_TRUE(agent.running());
}

const std::string kNotRegular = "not a regular file";
const std::string kTooLarge = "larger than 1 MiB";
const std::string kConfigWarning = "Failed to load config file: ";
const std::string kCacheWarning = "Failed to load cached policy: ";
const std::string kStateWarning = "[WARNING] Monitor: Failed to load state: ";

INSTANTIATE_TEST_SUITE_P(InTheConfigurationFolder, NotAFile,
                         ::testing::Values(HostileCase{"ConfigFolder", "config.json",
                                                       kConfigWarning, true, kFolder, kNotRegular},
                                           HostileCase{"ConfigHuge", "config.json", kConfigWarning,
                                                       true, kHugeFile, kTooLarge},
                                           HostileCase{"PolicyCacheFolder", "policy_cache.json",
                                                       kCacheWarning, true, kFolder, kNotRegular},
                                           HostileCase{"PolicyCacheHuge", "policy_cache.json",
                                                       kCacheWarning, true, kHugeFile, kTooLarge},
                                           HostileCase{"MonitorStateFolder", "monitor_state.json",
                                                       kStateWarning, false, kFolder, kNotRegular},
                                           HostileCase{"MonitorStateHuge", "monitor_state.json",
                                                       kStateWarning, false, kHugeFile, kTooLarge}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace halvenor::platform
