// Stands in for a command-line tool that the agent runs (copied under the tool's name, such as
// powershell.exe, into the folder the agent starts in): prints the value of
// HALVENOR_FAKE_TOOL_OUTPUT exactly and ends with exit code 0, whatever its arguments.

#include <windows.h>

#include <string>

#include "platform/environment.h"

int main() {
  const std::string output = halvenor::platform::get_env("HALVENOR_FAKE_TOOL_OUTPUT").value_or("");
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), output.data(), static_cast<DWORD>(output.size()),
            &written, nullptr);
  return 0;
}
