// The UI worker on X11: its thread's name as the system shows it, and windows that cannot open
// because there is no display, either none named or none at the name.

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/bounded_wait.h"
#include "support/env_override.h"
#include "support/log_capture.h"
#include "support/test_access.h"
#include "support/ui_display.h"
#include "ui/agent_tray.h"
#include "ui/dialog_driver.h"
#include "ui/tk/tk_interpreter.h"

namespace halvenor {
namespace {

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

// A display name with neither a server's socket nor its lock file: nothing answers there.
std::string display_that_does_not_exist() {
  for (int number = 5000;; ++number) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    if (::access(socket.c_str(), F_OK) != 0 && ::access(lock.c_str(), F_OK) != 0) {
      return ":" + std::to_string(number);
    }
  }
}

struct NoDisplayCase {
  const char* name;
  friend void PrintTo(const NoDisplayCase& test_case, std::ostream* out) { *out << test_case.name; }
  // The DISPLAY the windows get; nothing for none at all.
  std::function<std::optional<std::string>()> display;
};

class DialogsWithoutDisplay : public ::testing::TestWithParam<NoDisplayCase> {};

TEST_P(DialogsWithoutDisplay, ThePromptFailsTheQuestionIsNoAtOnceAndBothBoxesAreLogged) {
  halvenor::testing::ensure_ui_display();
  // The question's full wait: it must not be sat out for a question that never came up.
  UiWorker worker;
  testing::WindowDriver driver;
  testing::LogCapture log;
  access(worker).set_window_observer(&driver);
  {
    // Each call below has ended on the worker before the display comes back.
    halvenor::testing::EnvOverride display("DISPLAY", GetParam().display());
    try {
      worker._get_password();
      ADD_FAILURE() << "the prompt opened without a display";
    } catch (const tk::TkError& failure) {
      EXPECT_NE(std::string(failure.what()).find("display"), std::string::npos) << failure.what();
    }

    testing::finishes_within("the question without a display",
                             [&] { EXPECT_FALSE(worker._confirm("t", "m")); });
    worker._msgbox("t", "m", "error");
    EXPECT_TRUE(testing::wait_until([&] { return access(worker).background_threads() == 0; }));
  }
  EXPECT_EQ(driver.opened(), 0);
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[WARNING] Tray: Confirm dialog failed: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("[ERROR] Tray: Message box failed: ", 0), 0u) << lines[1];
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("display"), std::string::npos) << line;
  }

  // The worker goes on, and with the display back its windows open again.
  worker._msgbox("back", "again");
  ASSERT_TRUE(driver.wait_opened(1));
  EXPECT_EQ(driver.wait_for_message_box().title, "back");
  driver.press("ok");
  EXPECT_TRUE(driver.wait_closed(1));
  EXPECT_TRUE(testing::wait_until([&] { return access(worker).background_threads() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Displays, DialogsWithoutDisplay,
    ::testing::Values(
        NoDisplayCase{"Unset", [] { return std::optional<std::string>(); }},
        NoDisplayCase{"NothingThere",
                      [] { return std::optional<std::string>(display_that_does_not_exist()); }}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace halvenor
