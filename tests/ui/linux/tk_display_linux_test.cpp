// Tk on X11 without a display: the failure names the cause, so the agent can log it and go on
// without windows.

#include <gtest/gtest.h>

#include "support/env_override.h"
#include "ui/tk/tk_interpreter.h"

namespace halvenor::tk {
namespace {

TEST(TkBindingDisplay, NoDisplayIsAClearFailure) {
  halvenor::testing::EnvOverride display("DISPLAY", std::nullopt);
  auto made = Interpreter::create();
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().find("display"), std::string::npos) << made.error();
}

}  // namespace
}  // namespace halvenor::tk
