// Named mutexes as single-instance markers: in this process, and between two agent processes.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/agent_mutex.h"
#include "platform/this_system.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"
#include "support/temp_dir.h"
#include "support/windows/loopback_sockets.h"
#include "support/windows/win32_test_support.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::EnvOverride;
using halvenor::testing::host_program_path;
using halvenor::testing::read_file;
using halvenor::testing::TempDir;
using halvenor::testing::unique_name;
using halvenor::testing::unused_loopback_url;
using halvenor::testing::write_file;
using Outcome = InstanceClaim::Outcome;

TEST(SingleInstance, SecondClaimOfAHeldNameFindsItTaken) {
  WindowsSingleInstance instances;
  const std::string name = unique_name("halvenor-test");
  InstanceClaim first = instances.claim(name);
  ASSERT_EQ(first.outcome, Outcome::acquired) << first.error;
  ASSERT_NE(first.marker, nullptr);

  for (int attempt = 0; attempt < 2; ++attempt) {
    InstanceClaim second = instances.claim(name);
    EXPECT_EQ(second.outcome, Outcome::already_exists);
    EXPECT_EQ(second.marker, nullptr);
    EXPECT_EQ(second.error, "");
  }

  // A refused claim must not keep the mutex alive: once the first marker goes, the name is free.
  first.marker.reset();
  InstanceClaim again = instances.claim(name);
  EXPECT_EQ(again.outcome, Outcome::acquired) << again.error;
}

TEST(SingleInstance, DifferentNamesAreIndependent) {
  WindowsSingleInstance instances;
  InstanceClaim a = instances.claim(unique_name("halvenor-test-a"));
  InstanceClaim b = instances.claim(unique_name("halvenor-test-b"));
  EXPECT_EQ(a.outcome, Outcome::acquired) << a.error;
  EXPECT_EQ(b.outcome, Outcome::acquired) << b.error;
}

TEST(SingleInstance, NamesWindowsCannotHoldFail) {
  WindowsSingleInstance instances;
  struct Case {
    std::string name;
    std::string error_start;
  };
  const Case cases[] = {
      // An empty name would make an unnamed mutex, new for every caller.
      {"", "invalid instance name ''"},
      {std::string("a\0b", 3), "invalid instance name '"},
      // Backslashes separate a namespace from the name; an unknown namespace does not exist.
      {"NoSuchNamespace\\" + unique_name("halvenor-test"), "cannot create the mutex '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceClaim claim = instances.claim(c.name);
    EXPECT_EQ(claim.outcome, Outcome::failed);
    EXPECT_EQ(claim.marker, nullptr);
    EXPECT_EQ(claim.error.rfind(c.error_start, 0), 0u) << claim.error;
  }
}

TEST(SingleInstance, AppMutexOverWindowsMutexes) {
  WindowsSingleInstance instances;
  const std::string name = unique_name("halvenor-test-app");
  AppMutex first(instances, name);
  AppMutex second(instances, name);
  ASSERT_TRUE(first.acquire());
  EXPECT_FALSE(second.acquire());
  EXPECT_FALSE(second.held());
  first.release();
  EXPECT_TRUE(second.acquire());
}

// --- Two agent processes -----------------------------------------------------------------------

// A started agent, ended by the test when it goes out of scope.
class RunningAgent {
 public:
  RunningAgent() {
    std::wstring command = L"\"" + host_program_path(HALVENOR_AGENT_PATH).native() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &startup, &process_)) {
      CloseHandle(process_.hThread);
    } else {
      process_.hProcess = nullptr;
    }
  }
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;
  ~RunningAgent() {
    if (process_.hProcess != nullptr) {
      TerminateProcess(process_.hProcess, 1);
      WaitForSingleObject(process_.hProcess, 10000);
      CloseHandle(process_.hProcess);
    }
  }
  bool started() const { return process_.hProcess != nullptr; }
  bool running() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }

 private:
  PROCESS_INFORMATION process_{};
};

std::string read_if_present(const std::filesystem::path& path) {
  try {
    return read_file(path);
  } catch (const std::exception&) {
    return "";
  }
}

TEST(SingleInstance, SecondAgentInTheSessionExitsWithOne) {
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
  while (read_if_present(log).find(started) == std::string::npos) {
    ASSERT_TRUE(first.running()) << "the first agent ended:\n" << read_if_present(log);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_if_present(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  WindowsProcessRunner runner;
  auto second = runner.run(to_utf8(agent.native()), {}, 90);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value().exit_code, 1);
  const std::string refused = "[ERROR] Agent: Another instance is already running. Exiting.";
  EXPECT_NE(second.value().standard_output.find(refused + "\r\n"), std::string::npos)
      << second.value().standard_output;
  const std::string text = read_file(log);
  EXPECT_NE(text.find(refused + "\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(started), text.rfind(started)) << "the second agent started a thread";
  EXPECT_TRUE(first.running());
}

}  // namespace
}  // namespace halvenor::platform
