// Ctrl+C taken over in a Windows console: every Ctrl+C and Ctrl+Break reaches the handler, the
// second as the first. The C runtime's signal() puts the default action back before it calls a
// handler, so there the second Ctrl+C would end the process.
//
// A console event goes to every process of the console, so the events are sent in a console of
// their own: the test starts this test program again in a new console, and that copy sends them
// to itself before any test runs, then ends with what it saw as its exit code.

#include <windows.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/interrupt.h"
#include "support/bounded_wait.h"
#include "support/windows/win32_test_support.h"

namespace halvenor::platform {
namespace {

// Set in the environment of the copy that sends the events.
constexpr char kSenderVariable[] = "HALVENOR_INTERRUPT_SENDER";

// The sender's exit codes besides 0 (every event counted): 10 + n when the n-th event could not
// be sent, 20 + n when it was not counted in time, 30 when the handler could not be installed, 40
// when Ctrl+C was taken through the C runtime's signal().
constexpr DWORD kNotSent = 10;
constexpr DWORD kNotCounted = 20;
constexpr DWORD kNotInstalled = 30;
constexpr DWORD kThroughTheRuntime = 40;

// Wine cannot generate Ctrl+Break (GenerateConsoleCtrlEvent fails for it, to a process group or
// to the whole console), so there only Ctrl+C is sent.
std::vector<DWORD> events_to_send() {
  if (halvenor::testing::running_under_wine()) {
    return {CTRL_C_EVENT, CTRL_C_EVENT, CTRL_C_EVENT};
  }
  return {CTRL_C_EVENT, CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_C_EVENT};
}

std::atomic<int> interrupts{0};

void count_interrupt() noexcept {
  interrupts.fetch_add(1);
}

DWORD send_events_to_this_console() {
  if (!install_interrupt_handler(count_interrupt)) {
    return kNotInstalled;
  }
  // Wine's C runtime keeps a SIGINT handler after calling it, Microsoft's does not: under Wine the
  // events alone cannot show that the handler went the runtime's way, its SIGINT setting can.
  const auto runtime_handler = std::signal(SIGINT, SIG_DFL);
  std::signal(SIGINT, runtime_handler);
  if (runtime_handler != SIG_DFL) {
    return kThroughTheRuntime;
  }
  DWORD sent = 0;
  for (const DWORD event : events_to_send()) {
    ++sent;
    if (!GenerateConsoleCtrlEvent(event, 0)) {
      return kNotSent + sent;
    }
    // The console calls the handler on a thread of its own: each event is waited for in turn.
    if (!halvenor::testing::wait_until(
            [&] { return interrupts.load() == static_cast<int>(sent); })) {
      return kNotCounted + sent;
    }
  }
  return 0;
}

// The sender's whole run, before the test program's main.
[[maybe_unused]] const bool sender_done = [] {
  if (GetEnvironmentVariableA(kSenderVariable, nullptr, 0) == 0) {
    return false;
  }
  ExitProcess(static_cast<UINT>(send_events_to_this_console()));
}();

std::string hex(DWORD code) {
  std::ostringstream text;
  text << "0x" << std::hex << std::setw(8) << std::setfill('0') << code;
  return text.str();
}

TEST(InterruptWindows, EveryCtrlCAndCtrlBreakReachesTheHandler) {
  const std::optional<DWORD> code = halvenor::testing::run_copy_in_new_console(kSenderVariable);
  ASSERT_TRUE(code.has_value()) << "the copy that sends the events did not start or did not end";
  // STATUS_CONTROL_C_EXIT (0xC000013A) when a Ctrl+C took the default action.
  EXPECT_EQ(*code, 0u) << hex(*code);
}

}  // namespace
}  // namespace halvenor::platform
