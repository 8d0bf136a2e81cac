// Where the Windows build looks for a hardware identifier, in order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/windows_platform.h"

namespace halvenor::platform {
namespace {

TEST(HardwareIdSourceTest, WmicFirstThenPowerShell) {
  const auto methods = WindowsHardwareIdSource().methods();
  // Fatal on a wrong count, because the checks below index both entries.
  ASSERT_EQ(methods.size(), 2u);
  EXPECT_EQ(methods[0].form, HardwareIdMethod::Form::wmic_table);
  EXPECT_EQ(methods[0].program, "wmic");
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // separate macro arguments.
  EXPECT_EQ(methods[0].arguments, (std::vector<std::string>{"csproduct", "get", "uuid"}));
  EXPECT_EQ(methods[1].form, HardwareIdMethod::Form::powershell_value);
  EXPECT_EQ(methods[1].program, "powershell");
  // With -NoProfile no profile script runs and adds its own output; the whole expression is one
  // element, spaces included.
  EXPECT_EQ(methods[1].arguments,
            (std::vector<std::string>{"-NoProfile", "-Command",
                                      "(Get-CimInstance Win32_ComputerSystemProduct).UUID"}));
}

}  // namespace
}  // namespace halvenor::platform
