#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace halvenor::platform {

// The platform's text line end ("\n" on Linux, "\r\n" on Windows).
std::string_view line_end();

// Replaces a file's whole content so that a crash never leaves a half-written file: the text goes
// to a temporary file in the same folder, is flushed to disk and then renamed over the old file.
// Every "\n" in the text is written as the platform's line end. The write first removes the
// temporary files of the same file that writers killed half way have left.
Result<void> replace_text_file(const std::filesystem::path& path, std::string_view text);

// Opens a file for appending bytes (created when missing); nullptr when that fails. Paths with
// any characters work on every platform.
std::FILE* open_for_append(const std::filesystem::path& path);
// The whole file as bytes. For the system's own files (sysfs, /etc); a file in a folder that
// someone else can write is read with read_regular_file.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// The most the agent's own files (config.json, policy_cache.json, monitor_state.json) may hold.
// They are a few kilobytes; anything near this size is not one of them.
inline constexpr std::size_t kMaxOwnFileBytes = std::size_t{1} << 20;

// The whole content of a regular file of at most `max_bytes` bytes, for files in a folder that
// someone else can write: whatever stands at the path, the read neither waits for ever nor reads
// without end. A link is followed; what it leads to must be a regular file. A FIFO, a device or a
// folder is refused ("cannot read {path}: not a regular file") without waiting for a writer, and
// so is a file larger than the bound ("cannot read {path}: larger than 1 MiB"), also one that
// grows past it during the read. Other failures carry the system's reason, as read_file_bytes.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// How a bound of bytes reads in the failure texts: "1 MiB", "64 KiB", "100 bytes".
inline std::string byte_bound_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024;
  if (bytes != 0 && bytes % (kKiB * kKiB) == 0) {
    return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
  }
  if (bytes != 0 && bytes % kKiB == 0) {
    return std::to_string(bytes / kKiB) + " KiB";
  }
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// False only when the file is known to be absent. A check that itself fails (a folder that may
// not be searched, a loop of links) answers true, so that reading the file reports the reason
// instead of the file passing silently for missing.
inline bool file_may_exist(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (!std::filesystem::status_known(status)) {
    return true;
  }
  return status.type() != std::filesystem::file_type::not_found;
}

// Copies a file's contents and its modification and access times to `to`, replacing a file
// there. Copying a file onto itself (the same file under either name) is a failure, and leaves
// the file as it was. On Linux a new file gets the source's permission bits (less the umask),
// as cp gives them.
Result<void> copy_file_with_times(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// UTF-8 text in the system's ANSI code page, as the script host reads its scripts. A failure
// when a character has no form there (a path the script could not name). Linux: the text as it
// stands, after a check that it is UTF-8.
Result<std::string> utf8_to_ansi_code_page(std::string_view utf8);

}  // namespace halvenor::platform
