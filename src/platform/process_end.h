#pragma once

namespace halvenor {

// Ends the process with `exit_code` without tearing down objects that detached worker threads may
// still be using: output is flushed and, in a build with AddressSanitizer, the leak check that
// a normal exit would run is run here first, so that a leak still fails the run.
[[noreturn]] void end_process(int exit_code);

}  // namespace halvenor
