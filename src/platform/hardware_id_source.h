#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace halvenor::platform {

// One way of finding the machine's hardware identifier: a program whose output holds it, or a
// file whose content is it. The platform says which ways exist; the agent core runs them in
// order and parses what they give.
struct HardwareIdMethod {
  enum class Form {
    wmic_table,        // "wmic csproduct get uuid": a header line, then the value
    powershell_value,  // a bare value printed by PowerShell
    uuid_file,         // a file holding a UUID (DMI product UUID)
    machine_id_file,   // a file holding 32 hexadecimal digits (the systemd machine id)
  };
  Form form = Form::uuid_file;
  std::string program;                 // for the program forms
  std::vector<std::string> arguments;  // for the program forms
  std::filesystem::path file;          // for the file forms
};

class HardwareIdSource {
 public:
  virtual ~HardwareIdSource() = default;
  virtual std::vector<HardwareIdMethod> methods() const = 0;
};

}  // namespace halvenor::platform
