#include "platform/windows/sound_windows.h"

#include "platform/sound.h"

namespace halvenor::platform {

bool play_system_warning_sound() {
  // The result says only whether the sound could start, which nobody acts on.
  (void)PlaySoundW(WARNING_SOUND_ALIAS, nullptr, WARNING_SOUND_FLAGS);
  return true;
}

}  // namespace halvenor::platform
