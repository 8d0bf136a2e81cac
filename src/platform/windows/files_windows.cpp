#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "base/text.h"
#include "platform/files.h"
#include "platform/temporary_files.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide_text.h"

namespace halvenor::platform {
namespace {

// WriteFile and ReadFile count in DWORD; pieces of 1 MiB keep every call well inside that.
constexpr std::size_t kPiece = std::size_t{1} << 20;

std::string utf8_of(const std::filesystem::path& path) {
  return to_utf8(path.native());
}

Result<void> write_failure(const std::filesystem::path& path, DWORD error) {
  return Result<void>::failure("cannot write " + utf8_of(path) + ": " + win32_error_text(error));
}

// Returns ERROR_SUCCESS or the error that stopped the writing.
DWORD write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD wanted = static_cast<DWORD>(std::min(bytes.size(), kPiece));
    if (!WriteFile(file, bytes.data(), wanted, &written, nullptr)) {
      return GetLastError();
    }
    bytes.remove_prefix(written);
  }
  return ERROR_SUCCESS;
}

// A fresh file next to the target, so that the final rename stays on one volume. The process id
// and a process-wide counter make clashes unlikely; CREATE_NEW makes them harmless, since a clash
// just means trying the next name.
Handle create_temporary(const std::filesystem::path& target, std::filesystem::path& temporary,
                        DWORD& error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = reserve_temporary(target);
    Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
      return file;
    }
    error = GetLastError();
    finish_temporary(temporary);
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      return Handle();
    }
  }
  return Handle();
}

// The same file, whatever the names: one volume, one file index (hard links share it).
bool same_file(const BY_HANDLE_FILE_INFORMATION& one, const BY_HANDLE_FILE_INFORMATION& other) {
  return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

std::string with_windows_line_ends(std::string_view text) {
  std::string converted;
  converted.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') {
      converted += '\r';
    }
    converted += c;
  }
  return converted;
}

}  // namespace

std::uint64_t this_process_id() {
  return GetCurrentProcessId();
}

bool process_has_ended(std::uint64_t id) {
  if (id == 0 || id > 0xFFFFFFFFu) {
    return false;
  }
  // No process has this id any more; any other refusal (access denied) means it may still run.
  Handle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
  if (!process) {
    return GetLastError() == ERROR_INVALID_PARAMETER;
  }
  // Ended, but someone still holds a handle to it: its id is not reused while that lasts.
  return WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

std::string_view line_end() {
  return "\r\n";
}

Result<void> replace_text_file(const std::filesystem::path& path, std::string_view text) {
  const std::string bytes = with_windows_line_ends(text);

  remove_stale_temporaries(path);
  std::filesystem::path temporary;
  DWORD error = ERROR_SUCCESS;
  Handle file = create_temporary(path, temporary, error);
  if (!file) {
    return write_failure(path, error);
  }
  auto fail = [&](DWORD failure) {
    file.close();
    DeleteFileW(temporary.c_str());
    finish_temporary(temporary);
    return write_failure(path, failure);
  };

  if (DWORD failure = write_all(file.get(), bytes); failure != ERROR_SUCCESS) {
    return fail(failure);
  }
  if (!FlushFileBuffers(file.get())) {
    return fail(GetLastError());
  }
  if (!file.close()) {
    return fail(GetLastError());
  }
  // WRITE_THROUGH: the call returns only once the rename itself is on disk.
  if (!MoveFileExW(temporary.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(GetLastError());
  }
  finish_temporary(temporary);
  return Result<void>::success();
}

std::FILE* open_for_append(const std::filesystem::path& path) {
  return _wfopen(path.c_str(), L"ab");
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  auto failure = [&](DWORD error) {
    return Result<std::string>::failure("cannot read " + utf8_of(path) + ": " +
                                        win32_error_text(error));
  };
  // Others may go on writing, renaming or deleting the file meanwhile (the agent replaces its
  // files by rename); that must not fail the read or be blocked by it.
  Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return failure(GetLastError());
  }
  std::string bytes;
  std::string buffer(65536, '\0');
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) {
      return failure(GetLastError());
    }
    if (count == 0) {
      break;
    }
    bytes.append(buffer.data(), count);
  }
  return Result<std::string>::success(std::move(bytes));
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto failure = [&](const std::string& reason) {
    return Result<std::string>::failure("cannot read " + utf8_of(path) + ": " + reason);
  };
  const auto not_regular = [&] { return failure("not a regular file"); };
  const auto too_large = [&] { return failure("larger than " + byte_bound_text(max_bytes)); };

  // Shared as read_file_bytes shares it. FILE_FLAG_BACKUP_SEMANTICS lets a folder open as well,
  // so that it is refused below for what it is; without it the open fails with "Access is
  // denied", which would send the reader looking for a permission problem.
  Handle file(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) {
    return failure(win32_error_text(GetLastError()));
  }
  // A device (NUL, CON, a serial port) or a pipe opens without waiting; reading it might not
  // end, so nothing but a file on a disk is read.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return not_regular();
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(file.get(), &information)) {
    return failure(win32_error_text(GetLastError()));
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return not_regular();
  }
  const std::uint64_t size =
      (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  if (size > max_bytes) {
    return too_large();
  }
  // The file may grow while it is read: the read itself stops one byte past the bound.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  std::string buffer(65536, '\0');
  for (;;) {
    const std::size_t left = max_bytes - bytes.size();
    const std::size_t wanted = left < buffer.size() ? left + 1 : buffer.size();
    DWORD count = 0;
    if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(wanted), &count, nullptr)) {
      return failure(win32_error_text(GetLastError()));
    }
    if (count == 0) {
      break;
    }
    bytes.append(buffer.data(), count);
    if (bytes.size() > max_bytes) {
      return too_large();
    }
  }
  return Result<std::string>::success(std::move(bytes));
}

Result<void> copy_file_with_times(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  const auto failure = [&](const std::string& reason) {
    return Result<void>::failure("cannot copy " + utf8_of(from) + " to " + utf8_of(to) + ": " +
                                 reason);
  };
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  BY_HANDLE_FILE_INFORMATION source_information{};
  FILETIME access_time{};
  FILETIME write_time{};
  {
    Handle source(CreateFileW(from.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    // The times as they were before the copy read the file.
    if (!source || !GetFileInformationByHandle(source.get(), &source_information) ||
        !GetFileTime(source.get(), nullptr, &access_time, &write_time)) {
      return failure(win32_error_text(GetLastError()));
    }
  }
  // Before anything opens the target for writing: the copy would empty the file it reads from.
  // A handle without access rights reads the identity of whatever stands there.
  {
    Handle target(CreateFileW(to.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION target_information{};
    if (target && GetFileInformationByHandle(target.get(), &target_information) &&
        same_file(source_information, target_information)) {
      return failure("they are the same file");
    }
  }
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) {
    return failure(win32_error_text(GetLastError()));
  }
  // CopyFileW is documented to carry the modification time over; the access time is not
  // promised (Wine 8 keeps both). Both are set here. A copy that did not get its times is
  // removed, so that no file passes for the copy it is not.
  Handle copy(CreateFileW(to.c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!copy || !SetFileTime(copy.get(), nullptr, &access_time, &write_time) || !copy.close()) {
    const DWORD error = GetLastError();
    copy.reset();
    DeleteFileW(to.c_str());
    return failure(win32_error_text(error));
  }
  return Result<void>::success();
}

Result<std::string> utf8_to_ansi_code_page(std::string_view utf8) {
  if (!is_valid_utf8(utf8)) {
    return Result<std::string>::failure("not UTF-8 text");
  }
  std::optional<std::string> converted = utf8_to_ansi(utf8);
  if (!converted) {
    return Result<std::string>::failure("the ANSI code page " + std::to_string(GetACP()) +
                                        " has no form for a character of \"" + std::string(utf8) +
                                        "\"");
  }
  return Result<std::string>::success(std::move(*converted));
}

}  // namespace halvenor::platform
