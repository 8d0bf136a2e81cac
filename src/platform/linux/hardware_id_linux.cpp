/*
 * Pairs two file paths, fixed at construction, with the form each is to be read in; no file is
 * opened here, so a missing one goes unnoticed.
 */
#include <utility>

#include "platform/linux/linux_platform.h"

namespace halvenor::platform {

LinuxHardwareIdSource::LinuxHardwareIdSource(std::filesystem::path product_uuid_file,
                                             std::filesystem::path machine_id_file)
    : product_uuid_file_(std::move(product_uuid_file)),
      machine_id_file_(std::move(machine_id_file)) {}

std::vector<HardwareIdMethod> LinuxHardwareIdSource::methods() const {
  // The size must cover every index assigned below; a third entry needs 3 here, or result[2]
  // writes past the end.
  std::vector<HardwareIdMethod> result(2);
  result[0].form = HardwareIdMethod::Form::uuid_file;
  result[0].file = product_uuid_file_;
  result[1].form = HardwareIdMethod::Form::machine_id_file;
  result[1].file = machine_id_file_;
  return result;
}

}  // namespace halvenor::platform
