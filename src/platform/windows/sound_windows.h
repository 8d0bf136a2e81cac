// The warning sound's call to PlaySoundW, named so that its flags can be checked.
#pragma once

#include <windows.h>
// mmsystem.h needs the types of windows.h first.
#include <mmsystem.h>

namespace halvenor::platform {

// The system's own warning sound, named by its alias.
inline constexpr wchar_t WARNING_SOUND_ALIAS[] = L"SystemExclamation";

// SND_ALIAS: the name is a sound alias of the system, not a file. SND_ASYNC: the call returns at
// once and the sound plays on; without it PlaySoundW would hold the overlay's thread, and with it
// the window's passes, for as long as the sound lasts.
inline constexpr DWORD WARNING_SOUND_FLAGS = SND_ALIAS | SND_ASYNC;

}  // namespace halvenor::platform
