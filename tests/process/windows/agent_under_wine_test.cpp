// The installed Windows folder, started as it is: it must find its configuration through
// HALVENOR_CONFIG_DIR, write its log in the exact line layout, register with the backend and
// fetch the policy. Neither Wine nor this machine can name a hardware UUID (Wine's wmic has no
// "csproduct" alias, and its PowerShell prints nothing), so a stand-in takes PowerShell's place
// in the test prefix's system folder, the only place the agent starts its tools from.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/wide_text.h"
#include "support/backend_double.h"
#include "support/env_override.h"
#include "support/temp_dir.h"
#include "support/windows/system_tool_stand_in.h"
#include "support/windows/win32_test_support.h"

namespace halvenor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr char kHardwareUuid[] = "4C4C4544-0042-3510-8048-B4C04F4E3132";

// A started program, terminated when the test leaves.
class RunningProgram {
 public:
  RunningProgram(const fs::path& program, const fs::path& working_directory) {
    std::wstring command_line = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, working_directory.c_str(), &startup,
                        &process_)) {
      error_ = GetLastError();
    }
  }
  ~RunningProgram() {
    if (process_.hProcess != nullptr) {
      TerminateProcess(process_.hProcess, 0);
      WaitForSingleObject(process_.hProcess, 10000);
      CloseHandle(process_.hThread);
      CloseHandle(process_.hProcess);
    }
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return process_.hProcess != nullptr; }
  DWORD error() const { return error_; }
  bool still_running() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }

 private:
  PROCESS_INFORMATION process_{};
  DWORD error_ = 0;
};

fs::path installed_agent() {
  return host_program_path(HALVENOR_INSTALLED_AGENT_PATH);
}

template <class Condition>
bool wait_until(Condition condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return condition();
}

TEST(InstalledAgentUnderWine, RegistersFetchesThePolicyAndLogsInTheExactLayout) {
  if (!running_under_wine()) {
    GTEST_SKIP() << "puts a stand-in in the system folder: only in Wine's test prefix";
  }
  ASSERT_TRUE(fs::exists(installed_agent()))
      << "the build's staging install is missing: build the process_tests target";
  SystemToolStandIn powershell(L"WindowsPowerShell\\v1.0\\powershell.exe",
                               host_program_path(HALVENOR_FAKE_TOOL_PATH));
  ASSERT_EQ(powershell.error(), "");
  BackendDouble backend;
  backend.answer("POST", "/api/agent/register", {200, R"({"data": {"device_id": "wine-7"}})"});
  backend.answer(
      "GET", "/api/agent/policy",
      {200, R"({"data": {"daily_limit": 75, "dry_run": true, "remaining_minutes": 40}})"});
  backend.answer("POST", "/api/agent/heartbeat", {200, "{}"});

  TempDir work;
  const fs::path config_dir = work / "config";
  fs::create_directories(config_dir);
  write_file(config_dir / "config.json", R"({"backend_url": ")" + backend.url() + R"("})");

  // A program of another name in the folder the agent starts in would be found first if the
  // agent looked its tools up on the search path; it prints nothing and fails.
  fs::copy_file(host_program_path(HALVENOR_TEST_CHILD_PATH), work / "powershell.exe");

  EnvOverride config_variable("HALVENOR_CONFIG_DIR", platform::to_utf8(config_dir.wstring()));
  EnvOverride tool_output("HALVENOR_FAKE_TOOL_OUTPUT", std::string(kHardwareUuid) + "\r\n");
  EnvOverride no_debug("HALVENOR_DEBUG", std::nullopt);
  RunningProgram agent(installed_agent(), work.path());
  ASSERT_TRUE(agent.started()) << "CreateProcessW failed with " << agent.error();

  const fs::path log_path = config_dir / "logs" / "agent.log";
  ASSERT_TRUE(wait_until(
      [&] {
        return read_if_present(log_path).find("Thread 'extension' started") != std::string::npos;
      },
      60s))
      << read_if_present(log_path);
  EXPECT_TRUE(agent.still_running());

  const auto registration = backend.requests_to("/api/agent/register");
  ASSERT_EQ(registration.size(), 1u) << read_if_present(log_path);
  const Json body = Json::parse(registration[0].body);
  EXPECT_EQ(body["hardware_id"], "4c4c4544-0042-3510-8048-b4c04f4e3132");
  const auto policy = backend.requests_to("/api/agent/policy");
  ASSERT_EQ(policy.size(), 1u);
  EXPECT_EQ(policy[0].header("X-Hardware-ID"), "4c4c4544-0042-3510-8048-b4c04f4e3132");

  const std::string config_text = read_file(config_dir / "config.json");
  EXPECT_EQ(Json::parse(config_text)["device_id"], "wine-7");
  EXPECT_NE(config_text.find("\r\n"), std::string::npos) << "Windows files use CR LF";
  const Json cache = Json::parse(read_file(config_dir / "policy_cache.json"));
  EXPECT_EQ(cache["daily_limit"], 75);
  EXPECT_EQ(cache["remaining_minutes"], 40);

  // Every line: local time with milliseconds, level, logger, message; CR LF at the end.
  const std::string log = read_file(log_path);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
  const std::regex layout(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[(DEBUG|INFO|WARNING|ERROR|CRITICAL)\] [A-Za-z]+: .*)");
  std::vector<std::string> agent_lines;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r') << line;
    line.pop_back();
    EXPECT_TRUE(std::regex_match(line, layout)) << line;
    const std::size_t logger = line.find("] ");
    if (logger != std::string::npos) {
      const std::string rest = line.substr(logger + 2);
      if (rest.rfind("Agent: ", 0) == 0 || rest.rfind("API: ", 0) == 0) {
        agent_lines.push_back(rest);
      }
    }
  }
  ASSERT_GE(agent_lines.size(), 3u) << log;
  EXPECT_EQ(agent_lines[0], "Agent: Halvenor Agent starting...");
  EXPECT_EQ(agent_lines[1], "API: Device registered: wine-7");
  EXPECT_EQ(agent_lines[2], "Agent: Thread 'monitor' started");
}

}  // namespace
}  // namespace halvenor::testing
