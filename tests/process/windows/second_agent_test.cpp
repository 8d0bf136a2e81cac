// A second agent started in the session while one runs: it finds the single-instance mutex
// taken, says so and exits with 1, and the first goes on.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"
#include "process/windows/running_agent.h"
#include "support/env_override.h"
#include "support/temp_dir.h"
#include "support/windows/loopback_sockets.h"
#include "support/windows/win32_test_support.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::EnvOverride;
using halvenor::testing::host_program_path;
using halvenor::testing::read_file;
using halvenor::testing::read_if_present;
using halvenor::testing::RunningAgent;
using halvenor::testing::TempDir;
using halvenor::testing::unused_loopback_url;
using halvenor::testing::write_file;

// Both agents take the same configuration folder from the environment and so write to one log.
// That is why the second agent is started only once the first has a worker line there, and why the
// log alone can show what each of them did.
TEST(SecondAgentTest, SecondAgentInTheSessionExitsWithOne) {
  const std::filesystem::path agent = host_program_path(HALVENOR_AGENT_PATH);
  ASSERT_TRUE(std::filesystem::exists(agent)) << to_utf8(agent.native());

  TempDir dir;
  const std::filesystem::path config = dir.path() / "config";
  write_file(config / "config.json", "{\"backend_url\": \"" + unused_loopback_url() + "\"}");
  const std::filesystem::path log = config / "logs" / "agent.log";
  // Both agents inherit these from the test.
  EnvOverride config_dir("HALVENOR_CONFIG_DIR", to_utf8(config.native()));
  EnvOverride debug("HALVENOR_DEBUG", std::nullopt);

  RunningAgent first;
  ASSERT_TRUE(first.started()) << win32_error_text(GetLastError());
  // The first worker thread starts only after the mutex is held.
  const std::string started = "[INFO] Agent: Thread 'monitor' started";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // The log may not exist yet; the search then finds nothing and the loop goes on. The check
  // inside the loop makes a first agent that ends early fail the test at once instead of after the
  // 90 seconds.
  while (read_if_present(log).find(started) == std::string::npos) {
    ASSERT_TRUE(first.running()) << "the first agent ended:\n" << read_if_present(log);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_if_present(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  WindowsProcessRunner runner;
  // Runs the second agent to its end and collects its output, while `first` keeps the other
  // process alive until the test leaves its scope.
  auto second = runner.run(to_utf8(agent.native()), {}, 90);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value().exit_code, 1);
  const std::string refused = "[ERROR] Agent: Another instance is already running. Exiting.";
  EXPECT_NE(second.value().standard_output.find(refused + "\r\n"), std::string::npos)
      << second.value().standard_output;
  const std::string text = read_file(log);
  EXPECT_NE(text.find(refused + "\r\n"), std::string::npos) << text;
  // The wait above proved that the line occurs at least once, so equal first and last positions
  // mean exactly once. A monitor thread in the second agent would add a later line, and rfind
  // would return a larger position than find.
  EXPECT_EQ(text.find(started), text.rfind(started)) << "the second agent started a thread";
  EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace halvenor::platform
