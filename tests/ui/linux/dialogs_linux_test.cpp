// The UI worker on X11: its thread's name as the system shows it, and windows that cannot open
// because there is no display.

#include <pthread.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/bounded_wait.h"
#include "support/env_override.h"
#include "support/test_access.h"
#include "support/ui_display.h"
#include "ui/agent_tray.h"
#include "ui/dialog_driver.h"
#include "ui/tk/tk_interpreter.h"

namespace halvenor {
namespace {

using namespace std::chrono_literals;
using testing::access;

TEST(DialogsLinux, TheWorkerThreadIsNamedTkWorker) {
  UiWorker worker;
  const std::string name = worker._run_in_tk([] {
    std::array<char, 32> buffer{};
    pthread_getname_np(pthread_self(), buffer.data(), buffer.size());
    return std::string(buffer.data());
  });
  EXPECT_EQ(name, "tk-worker");
}

TEST(DialogsLinux, WithoutADisplayThePromptFailsTheQuestionIsNoAndTheBoxIsDropped) {
  halvenor::testing::ensure_ui_display();
  UiWorker worker(20ms);
  testing::WindowDriver driver;
  access(worker).set_window_observer(&driver);
  {
    // Each call below has ended on the worker before the display comes back.
    halvenor::testing::EnvOverride display("DISPLAY", std::nullopt);
    try {
      worker._get_password();
      ADD_FAILURE() << "the prompt opened without a display";
    } catch (const tk::TkError& failure) {
      EXPECT_NE(std::string(failure.what()).find("display"), std::string::npos) << failure.what();
    }

    EXPECT_FALSE(worker._confirm("t", "m"));
    worker._msgbox("t", "m", "error");
    EXPECT_TRUE(testing::wait_until([&] { return access(worker).background_threads() == 0; }));
  }
  EXPECT_EQ(driver.opened(), 0);
  // The worker goes on, and with the display back its windows open again.
  worker._msgbox("back", "again");
  ASSERT_TRUE(driver.wait_opened(1));
  EXPECT_EQ(driver.wait_for_message_box().title, "back");
  driver.press("ok");
  EXPECT_TRUE(driver.wait_closed(1));
  EXPECT_TRUE(testing::wait_until([&] { return access(worker).background_threads() == 0; }));
}

}  // namespace
}  // namespace halvenor
