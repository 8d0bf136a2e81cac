// The Windows warning sound: the system's alias, played without waiting for it to end, since
// the overlay's thread makes the call.

#include "platform/windows/sound_windows.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/sound.h"
#include "support/bounded_wait.h"

namespace halvenor::platform {
namespace {

TEST(SoundWindows, TheWarningIsTheSystemsAliasStartedWithoutWaiting) {
  EXPECT_EQ(std::wstring(WARNING_SOUND_ALIAS), L"SystemExclamation");
  EXPECT_EQ(WARNING_SOUND_FLAGS & SND_ALIAS, static_cast<DWORD>(SND_ALIAS))
      << "the name would be taken for a file";
  EXPECT_EQ(WARNING_SOUND_FLAGS & SND_ASYNC, static_cast<DWORD>(SND_ASYNC))
      << "the call would block until the sound has played";
}

TEST(SoundWindows, PlayingTheWarningReturns) {
  bool played = false;
  halvenor::testing::finishes_within("the warning sound",
                                     [&] { played = play_system_warning_sound(); });
  EXPECT_TRUE(played);
}

}  // namespace
}  // namespace halvenor::platform
