#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace halvenor::testing {

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
// The file's bytes, or "" when it is absent or cannot be read (a log that is not written yet).
std::string read_if_present(const std::filesystem::path& path);
// `size` bytes of fixed noise: what a damaged or planted file holds instead of its format.
std::string noise_bytes(std::size_t size);

}  // namespace halvenor::testing
