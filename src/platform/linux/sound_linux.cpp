#include "platform/sound.h"

namespace halvenor::platform {

bool play_system_warning_sound() {
  // No sound alias exists here; the caller's window rings its own bell.
  return false;
}

}  // namespace halvenor::platform
