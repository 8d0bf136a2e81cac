// Where the Linux build looks for a hardware identifier, in order.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux/linux_platform.h"

namespace halvenor::platform {
namespace {

// Runs a source built with the default paths and one given its own paths through the same loop.
// Both must offer exactly two methods, the product UUID file before the machine-id file, and
// neither method may carry a program or arguments.
TEST(HardwareIdSourceTest, OffersTheProductUuidThenTheMachineId) {
  using Form = HardwareIdMethod::Form;
  const LinuxHardwareIdSource defaults;
  const LinuxHardwareIdSource custom("/x/uuid", "/y/machine-id");
  struct Case {
    const LinuxHardwareIdSource* source;
    std::filesystem::path uuid_file;
    std::filesystem::path machine_id_file;
  };
  const Case cases[] = {
      {&defaults, "/sys/class/dmi/id/product_uuid", "/etc/machine-id"},
      {&custom, "/x/uuid", "/y/machine-id"},
  };
  for (const Case& c : cases) {
    auto methods = c.source->methods();
    // Ends the test on another count, because methods[1] below would read past the end of a
    // shorter list.
    ASSERT_EQ(methods.size(), 2u);
    EXPECT_EQ(methods[0].form, Form::uuid_file);
    EXPECT_EQ(methods[0].file, c.uuid_file);
    EXPECT_EQ(methods[1].form, Form::machine_id_file);
    EXPECT_EQ(methods[1].file, c.machine_id_file);
    for (const auto& method : methods) {
      EXPECT_TRUE(method.program.empty());
      EXPECT_TRUE(method.arguments.empty());
    }
  }
}

}  // namespace
}  // namespace halvenor::platform
