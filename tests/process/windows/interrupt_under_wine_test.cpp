// The Windows agent with its overlay, in a console of its own, as a person who started it from a
// console sees it: the first Ctrl+C stops the agent's work, the overlay keeps the process, and a
// second Ctrl+C ends that wait with exit code 0 (not STATUS_CONTROL_C_EXIT, the default action).
//
// A console event goes to every process of the console. The events are sent by a copy of this
// test program that attaches itself to the agent's console, ignores the event itself and ends.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/windows/wide_text.h"
#include "support/backend_double.h"
#include "support/bounded_wait.h"
#include "support/env_override.h"
#include "support/temp_dir.h"
#include "support/windows/system_tool_stand_in.h"
#include "support/windows/win32_test_support.h"

namespace halvenor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set, to the process id of the agent, in the environment of the copy that sends a Ctrl+C.
constexpr char kSenderVariable[] = "HALVENOR_CTRL_C_TO";

// The sender's whole run, before the test program's main: 0 once the event is sent, else the
// step that failed (1 attaching, 2 sending).
[[maybe_unused]] const bool sender_done = [] {
  char target[32] = {};
  if (GetEnvironmentVariableA(kSenderVariable, target, sizeof target) == 0) {
    return false;
  }
  FreeConsole();
  if (!AttachConsole(std::strtoul(target, nullptr, 10))) {
    ExitProcess(1);
  }
  // The event reaches this process too: it must not end it before it has been sent to all.
  SetConsoleCtrlHandler(nullptr, TRUE);
  const bool sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
  FreeConsole();
  ExitProcess(sent ? 0 : 2);
}();

// A started program, ended when the test leaves if it is still running.
class Process {
 public:
  Process(const fs::path& program, const std::wstring& arguments, DWORD flags) {
    std::wstring command_line = L"\"" + program.wstring() + L"\"" + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags,
                        nullptr, nullptr, &startup, &process_)) {
      error_ = GetLastError();
    }
  }
  ~Process() {
    if (process_.hProcess != nullptr) {
      if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_.hProcess, 1);
        WaitForSingleObject(process_.hProcess, 10000);
      }
      CloseHandle(process_.hThread);
      CloseHandle(process_.hProcess);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return process_.hProcess != nullptr; }
  DWORD error() const { return error_; }
  DWORD id() const { return process_.dwProcessId; }
  // The exit code once the process has ended within `limit`, nothing while it still runs.
  std::optional<DWORD> exit_code_within(std::chrono::milliseconds limit) const {
    if (WaitForSingleObject(process_.hProcess, static_cast<DWORD>(limit.count())) !=
        WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION process_{};
  DWORD error_ = 0;
};

std::string hex(DWORD code) {
  std::ostringstream text;
  text << "0x" << std::hex << std::setw(8) << std::setfill('0') << code;
  return text.str();
}

// Sends one Ctrl+C to the console of the process `target` through a copy of this program.
std::optional<DWORD> send_ctrl_c(DWORD target) {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  EnvOverride sender(kSenderVariable, std::to_string(target));
  const Process copy(fs::path(self), L"", CREATE_NO_WINDOW);
  if (!copy.started()) {
    return std::nullopt;
  }
  return copy.exit_code_within(kWaitLimit);
}

TEST(AgentUnderWineInterrupt, ASecondCtrlCAfterTheStopEndsTheProcessWithZero) {
  if (!running_under_wine()) {
    GTEST_SKIP() << "puts a stand-in in the system folder: only in Wine's test prefix";
  }
  SystemToolStandIn powershell(L"WindowsPowerShell\\v1.0\\powershell.exe",
                               host_program_path(HALVENOR_FAKE_TOOL_PATH));
  ASSERT_EQ(powershell.error(), "");
  BackendDouble backend;
  backend.answer("POST", "/api/agent/register", {200, R"({"data": {"device_id": "wine-8"}})"});
  // Within the reminder lead, so that the overlay's window is up.
  backend.answer("GET", "/api/agent/policy",
                 {200, R"({"data": {"daily_limit": 120, "dry_run": true, )"
                       R"("is_in_allowed_period": true, "is_over_limit": false, )"
                       R"("remaining_minutes": 3}})"});
  backend.answer("POST", "/api/agent/heartbeat", {200, "{}"});

  TempDir work;
  const fs::path config_dir = work / "config";
  fs::create_directories(config_dir);
  write_file(config_dir / "config.json", R"({"backend_url": ")" + backend.url() + R"("})");
  EnvOverride config_variable("HALVENOR_CONFIG_DIR", platform::to_utf8(config_dir.wstring()));
  EnvOverride tool_output("HALVENOR_FAKE_TOOL_OUTPUT", "4C4C4544-0042-3510-8048-B4C04F4E3132\r\n");
  EnvOverride no_debug("HALVENOR_DEBUG", std::nullopt);

  const Process agent(host_program_path(HALVENOR_AGENT_PATH), L"", CREATE_NEW_CONSOLE);
  ASSERT_TRUE(agent.started()) << "CreateProcessW failed with " << agent.error();
  const fs::path log_path = config_dir / "logs" / "agent.log";
  const auto logged = [&](const std::string& text) {
    return wait_until([&] { return read_if_present(log_path).find(text) != std::string::npos; },
                      60s);
  };
  ASSERT_TRUE(logged("Overlay window created")) << read_if_present(log_path);

  ASSERT_EQ(send_ctrl_c(agent.id()), std::optional<DWORD>(0));
  ASSERT_TRUE(logged("Agent stopped.")) << read_if_present(log_path);
  // The overlay keeps the process.
  EXPECT_EQ(agent.exit_code_within(0ms), std::nullopt);

  ASSERT_EQ(send_ctrl_c(agent.id()), std::optional<DWORD>(0));
  const std::optional<DWORD> code = agent.exit_code_within(60s);
  ASSERT_TRUE(code.has_value()) << "still running after the second Ctrl+C\n"
                                << read_if_present(log_path);
  EXPECT_EQ(*code, 0u) << hex(*code) << "\n" << read_if_present(log_path);
}

}  // namespace
}  // namespace halvenor::testing
