#pragma once

namespace halvenor::platform {

// Answers the system's own message box that the calling thread shows with its "No" button, as a
// click on it would; for code that runs inside the box's modal loop (a timer of that thread).
// False when the thread shows no such box: a box not up yet, one without a "No" button, or a
// system without message boxes of its own (on X11 a toolkit draws its dialogs as its own
// windows).
bool answer_message_box_no();

}  // namespace halvenor::platform
