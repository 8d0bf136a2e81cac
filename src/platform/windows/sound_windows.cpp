#include <windows.h>
// mmsystem.h needs the types of windows.h first.
#include <mmsystem.h>

#include "platform/sound.h"

namespace halvenor::platform {

bool play_system_warning_sound() {
  // SND_ASYNC: the call returns at once. Its result says only whether the sound could start,
  // which nobody acts on.
  (void)PlaySoundW(L"SystemExclamation", nullptr, SND_ALIAS | SND_ASYNC);
  return true;
}

}  // namespace halvenor::platform
