#pragma once

namespace halvenor::platform {

// Starts the system's own warning sound and returns at once; the sound plays in the background.
// On Windows that is the sound alias "SystemExclamation". Returns false when the system has no
// such sound of its own (a Linux desktop has none; a window there rings its toolkit's bell
// instead). A sound that exists but cannot be played is not reported: the warning is a courtesy,
// and the window that plays it shows the same news.
bool play_system_warning_sound();

}  // namespace halvenor::platform
