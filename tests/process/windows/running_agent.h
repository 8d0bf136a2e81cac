// The built agent started by a Windows process test, ended by the test when it goes out of
// scope.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/windows/handle.h"
#include "support/windows/win32_test_support.h"

namespace halvenor::testing {

class RunningAgent {
 public:
  // Without a console window; its standard output and error go nowhere.
  RunningAgent() { start(nullptr); }
  // Its standard output and error go to these files: the configuration's warnings come before
  // the log is open and go to standard error.
  RunningAgent(const std::filesystem::path& output, const std::filesystem::path& errors) {
    SECURITY_ATTRIBUTES inherited{};
    inherited.nLength = sizeof inherited;
    inherited.bInheritHandle = TRUE;
    const auto open_for_child = [&](const std::filesystem::path& path) {
      return platform::Handle(CreateFileW(
          path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
          &inherited, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    const platform::Handle output_file = open_for_child(output);
    const platform::Handle error_file = open_for_child(errors);
    if (!output_file || !error_file) {
      error_ = GetLastError();
      return;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = output_file.get();
    startup.hStdError = error_file.get();
    start(&startup);
  }
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;
  ~RunningAgent() {
    if (process_) {
      TerminateProcess(process_.get(), 1);
      WaitForSingleObject(process_.get(), 10000);
    }
  }

  bool started() const { return static_cast<bool>(process_); }
  // Why the start failed (GetLastError), 0 when it did not.
  DWORD error() const { return error_; }
  bool running() const { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

 private:
  // `redirected`: the handles to inherit, or null for none.
  void start(STARTUPINFOW* redirected) {
    std::wstring command = L"\"" + host_program_path(HALVENOR_AGENT_PATH).native() + L"\"";
    STARTUPINFOW plain{};
    plain.cb = sizeof plain;
    STARTUPINFOW* startup = redirected != nullptr ? redirected : &plain;
    PROCESS_INFORMATION started{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr,
                       redirected != nullptr ? TRUE : FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                       startup, &started)) {
      const platform::Handle thread(started.hThread);  // not needed: closed at once
      process_.reset(started.hProcess);
    } else {
      error_ = GetLastError();
    }
  }

  platform::Handle process_;
  DWORD error_ = 0;
};

}  // namespace halvenor::testing
