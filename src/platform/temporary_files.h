// The temporary files of whole-file writes, shared by both systems' replace_text_file. They are
// named ".{target}.tmp-{process id}-{counter}" beside their target. A writer killed between
// creating one and renaming it over the target leaves it behind under a name no later process
// picks again; without a clean-up every such kill would add a file to the configuration folder
// for good. So each write first removes those of the same target that no running writer can
// still finish.
#pragma once

#include <cstdint>
#include <filesystem>

namespace halvenor::platform {

// The next temporary name for `target`, registered as in flight until finish_temporary, so that
// no other thread's clean-up takes it for a leftover (it is registered before the file exists).
std::filesystem::path reserve_temporary(const std::filesystem::path& target);
// The temporary file was renamed, removed or never created: its name is no longer in flight.
void finish_temporary(const std::filesystem::path& temporary);

// Removes the temporary files of `target` whose writer has ended, and those carrying this
// process's id that no thread here is writing (left by an earlier process with the same id).
// Files of a writer that may still run, other names and folders stay. Nothing is reported: a
// leftover that cannot be removed does no harm to the new write and is tried again by the next.
void remove_stale_temporaries(const std::filesystem::path& target);

// Each system's answers for the above.
std::uint64_t this_process_id();
// True only when the process with this id has certainly ended; false when it may still run or
// the system cannot tell.
bool process_has_ended(std::uint64_t id);

}  // namespace halvenor::platform
