/*
 * Describes, without running either, two commands that print the machine's UUID, each tagged with
 * its output form.
 */
#include "platform/windows/windows_platform.h"

namespace halvenor::platform {

std::vector<HardwareIdMethod> WindowsHardwareIdSource::methods() const {
  std::vector<HardwareIdMethod> result(2);
  result[0].form = HardwareIdMethod::Form::wmic_table;
  result[0].program = "wmic";
  result[0].arguments = {"csproduct", "get", "uuid"};
  result[1].form = HardwareIdMethod::Form::powershell_value;
  result[1].program = "powershell";
  // Without -NoProfile, profile scripts would run first and could print text ahead of the UUID.
  result[1].arguments = {"-NoProfile", "-Command",
                         "(Get-CimInstance Win32_ComputerSystemProduct).UUID"};
  return result;
}

}  // namespace halvenor::platform
