#pragma once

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
// The whole file as bytes.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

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

}  // namespace halvenor::platform
