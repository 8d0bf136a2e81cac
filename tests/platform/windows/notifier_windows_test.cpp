// Notification balloons through the notification area (Wine's system tray under Xvfb).

#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "platform/windows/windows_platform.h"
#include "support/windows/win32_test_support.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::has_desktop;

class NotifierTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the bodies can count on a desktop.
  void SetUp() override {
    if (!has_desktop()) {
      GTEST_SKIP() << "no X display for Wine (DISPLAY is not set), so no notification area";
    }
  }
};

TEST_F(NotifierTest, ShowsAndShowsAgain) {
  WindowsNotifier notifier;
  // One notifier shows all three in turn, so the later calls meet what the first one set up. An
  // empty message must succeed too.
  for (const char* message :
       {"\xE5\x89\xA9\xE4\xBD\x99 5 \xE5\x88\x86\xE9\x92\x9F",
        "\xE5\x89\xA9\xE4\xBD\x99\xE4\xB8\x8D\xE5\x88\xB0 1 \xE5\x88\x86", ""}) {
    SCOPED_TRACE(message);
    auto shown = notifier.show("Halvenor", message, 5);
    EXPECT_TRUE(shown.ok()) << shown.error();
  }
}

TEST_F(NotifierTest, TextsLongerThanTheBalloonFieldsAreCutNotRefused) {
  WindowsNotifier notifier;
  // The title field holds 63 units, the text 255; a surrogate pair sits across each limit.
  std::string title(62, 't');
  std::string message(254, 'm');
  // The first pair takes units 63 and 64 of the title and 255 and 256 of the message, so a cut
  // made exactly at the limit would leave half a character.
  for (int i = 0; i < 100; ++i) {
    title += "\xF0\x9F\x8E\xAE";
    message += "\xF0\x9F\x8E\xAE\xE5\xAF\x86";
  }
  for (int seconds : {0, 3, -1, 1000000}) {
    SCOPED_TRACE(seconds);
    auto shown = notifier.show(title, message, seconds);
    EXPECT_TRUE(shown.ok()) << shown.error();
  }
}

TEST_F(NotifierTest, SeveralThreadsShowAtOnce) {
  WindowsNotifier notifier;
  std::vector<std::future<std::string>> shows;
  for (int thread = 0; thread < 4; ++thread) {
    // launch::async forces real threads; the default policy could run the shows one after another
    // inside get(). The thread number is captured by value because the loop changes it. Errors
    // come back as text, empty when all five rounds succeeded, and are checked on the main thread.
    shows.push_back(std::async(std::launch::async, [&notifier, thread] {
      for (int round = 0; round < 5; ++round) {
        auto shown = notifier.show("Halvenor", "thread " + std::to_string(thread), 3);
        if (!shown.ok()) {
          return shown.error();
        }
      }
      return std::string();
    }));
  }
  for (auto& show : shows) {
    EXPECT_EQ(show.get(), "");
  }
}

TEST_F(NotifierTest, TheHiddenWindowGoesWithTheNotifier) {
  // The second round shows that the window can be made again after the first notifier took it
  // away.
  for (int life = 0; life < 2; ++life) {
    {
      WindowsNotifier notifier;
      auto shown = notifier.show("Halvenor", "life " + std::to_string(life), 3);
      ASSERT_TRUE(shown.ok()) << shown.error();
      EXPECT_NE(FindWindowW(L"HalvenorNotifierWindow", nullptr), nullptr);
    }
    // Nothing waits here, so the window must be gone by the time the destructor returns.
    EXPECT_EQ(FindWindowW(L"HalvenorNotifierWindow", nullptr), nullptr);
  }
}

TEST_F(NotifierTest, ANotifierThatNeverShowedMakesNoWindow) {
  { WindowsNotifier notifier; }
  EXPECT_EQ(FindWindowW(L"HalvenorNotifierWindow", nullptr), nullptr);
}

}  // namespace
}  // namespace halvenor::platform
