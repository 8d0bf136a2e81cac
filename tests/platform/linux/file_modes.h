// Folder listings and file modes for the Linux platform tests, and a umask set for the life of
// an object.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace halvenor::testing {

class UmaskOverride {
 public:
  explicit UmaskOverride(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskOverride() { ::umask(old_); }
  UmaskOverride(const UmaskOverride&) = delete;
  UmaskOverride& operator=(const UmaskOverride&) = delete;

 private:
  mode_t old_;
};

inline std::set<std::string> entries_of(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The permission bits of the file itself (a symbolic link is not followed).
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

}  // namespace halvenor::testing
