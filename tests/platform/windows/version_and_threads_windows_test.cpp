// The executable's own FileVersion, thread names and the hardware identifier methods.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/threads.h"
#include "platform/version_resource.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/windows_platform.h"

namespace halvenor::platform {
namespace {

// The expected text is compiled in from the build, so the resource and the code must carry the
// same version.
TEST(VersionResource, OwnFileVersionIsTheVersionTheBuildWroteIntoTheResource) {
  EXPECT_EQ(own_file_version(), HALVENOR_VERSION);
}

using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);

TEST(ThreadNames, NameIsReadBackFromTheThread) {
  const auto get_description =
      reinterpret_cast<GetThreadDescriptionFunction>(reinterpret_cast<void (*)()>(
          GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) {
    GTEST_SKIP() << "this system keeps no thread descriptions";
  }
  // The second name starts with two characters of three UTF-8 bytes each; widening it byte by byte
  // would not read back equal.
  for (const std::string name : {"monitor", "\xE7\x9B\x91\xE8\xA7\x86 heartbeat"}) {
    SCOPED_TRACE(name);
    std::wstring read_back;
    // A thread of its own takes the name, so the test runner's thread keeps its own. The join also
    // makes read_back complete before it is compared.
    std::thread([&] {
      set_current_thread_name(name);
      PWSTR description = nullptr;
      if (SUCCEEDED(get_description(GetCurrentThread(), &description)) && description != nullptr) {
        read_back = description;
        LocalFree(description);
      }
    }).join();
    EXPECT_EQ(to_utf8(read_back), name);
  }
}

// Pins the programs, their exact arguments and their order without running either one. The size is
// asserted first because the lines after it index into the list.
TEST(HardwareId, WmicFirstThenPowerShell) {
  const auto methods = WindowsHardwareIdSource().methods();
  ASSERT_EQ(methods.size(), 2u);
  EXPECT_EQ(methods[0].form, HardwareIdMethod::Form::wmic_table);
  EXPECT_EQ(methods[0].program, "wmic");
  EXPECT_EQ(methods[0].arguments, (std::vector<std::string>{"csproduct", "get", "uuid"}));
  EXPECT_EQ(methods[1].form, HardwareIdMethod::Form::powershell_value);
  EXPECT_EQ(methods[1].program, "powershell");
  EXPECT_EQ(methods[1].arguments,
            (std::vector<std::string>{"-NoProfile", "-Command",
                                      "(Get-CimInstance Win32_ComputerSystemProduct).UUID"}));
}

}  // namespace
}  // namespace halvenor::platform
