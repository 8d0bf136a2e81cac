// A stand-in put in place of one of the system's own tools, for tests that need a tool to answer
// as they choose: the agent starts its tools from the system folder only, so that is the one
// place a stand-in can be. Only under Wine, where the system folder is the test prefix's own; on
// Windows that folder belongs to the system. Wine starts its own built-in program for a tool
// that sits in the system folder itself (whoami.exe), whatever file is there; a tool in a folder
// below it (WindowsPowerShell\v1.0\powershell.exe) is started from the file.
//
// The prefix is reused from run to run, so nothing may stay behind. The tool the stand-in
// replaces is kept as `{tool}.halvenor-original` and put back when the object goes. A stand-in
// where there was no tool gets a mark, `{tool}.halvenor-added`, that lists the folders made for
// it (relative to the system folder, deepest first); the stand-in, the folders and the mark go
// when the object goes. A run that died before that leaves the marks behind: the next stand-in
// puts things back from them first, and so does scripts/wine-session.sh when its session ends.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/windows/wide_text.h"

namespace halvenor::testing {

inline std::filesystem::path system_folder() {
  wchar_t folder[MAX_PATH + 1] = {};
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
  return length == 0 || length > MAX_PATH ? std::filesystem::path()
                                          : std::filesystem::path(std::wstring(folder, length));
}

class SystemToolStandIn {
 public:
  // `tool` is relative to the system folder, for example WindowsPowerShell\v1.0\powershell.exe.
  SystemToolStandIn(const std::filesystem::path& tool, const std::filesystem::path& stand_in)
      : folder_(system_folder()),
        target_(folder_ / tool),
        original_(marked(".halvenor-original")),
        added_(marked(".halvenor-added")) {
    if (folder_.empty()) {
      error_ = "the system folder is unknown";
      return;
    }
    restore();
    if (exists(target_)) {
      if (!MoveFileExW(target_.c_str(), original_.c_str(), 0)) {
        fail("cannot move the tool aside");
        return;
      }
    } else {
      // The folders to make, deepest first; the mark that lists them goes into the deepest.
      std::vector<std::filesystem::path> missing;
      for (auto folder = target_.parent_path(); folder != folder_ && !exists(folder);
           folder = folder.parent_path()) {
        missing.push_back(folder.lexically_relative(folder_));
      }
      std::error_code error;
      std::filesystem::create_directories(target_.parent_path(), error);
      std::ofstream mark(added_, std::ios::binary);
      for (const auto& folder : missing) {
        mark << folder.generic_string() << '\n';
      }
      mark.close();
      if (error || !mark) {
        fail("cannot make the tool's folder");
        return;
      }
    }
    if (!CopyFileW(stand_in.c_str(), target_.c_str(), TRUE)) {
      fail("cannot copy the stand-in");
    }
  }
  ~SystemToolStandIn() { restore(); }
  SystemToolStandIn(const SystemToolStandIn&) = delete;
  SystemToolStandIn& operator=(const SystemToolStandIn&) = delete;

  // "" when the stand-in is in place.
  const std::string& error() const { return error_; }

 private:
  static bool exists(const std::filesystem::path& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  std::filesystem::path marked(const char* mark) const {
    std::filesystem::path path = target_;
    path += mark;
    return path;
  }

  void fail(const std::string& what) {
    error_ = what + " (" + platform::to_utf8(target_.native()) +
             "): " + platform::win32_error_text(GetLastError());
    restore();
  }

  // Puts back what the marks say was there.
  void restore() {
    if (exists(original_)) {
      MoveFileExW(original_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING);
    } else if (exists(added_)) {
      std::vector<std::string> folders;
      std::ifstream mark(added_, std::ios::binary);
      for (std::string folder; std::getline(mark, folder);) {
        folders.push_back(folder);
      }
      mark.close();
      DeleteFileW(target_.c_str());
      DeleteFileW(added_.c_str());  // before the folders: it is in the deepest of them
      for (const std::string& folder : folders) {
        RemoveDirectoryW((folder_ / platform::to_wide(folder)).c_str());
      }
    }
  }

  std::filesystem::path folder_;
  std::filesystem::path target_;
  std::filesystem::path original_;
  std::filesystem::path added_;
  std::string error_;
};

}  // namespace halvenor::testing
