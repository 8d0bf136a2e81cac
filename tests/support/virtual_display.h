#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/child_process.h"

namespace halvenor::testing {

// The first executable file named `program` on PATH.
std::optional<std::filesystem::path> find_on_path(const std::string& program);

// A private X server (Xvfb) for a test, on a display number it picks itself.
class VirtualDisplay {
 public:
  VirtualDisplay(const std::filesystem::path& xvfb, const std::filesystem::path& output_dir,
                 const std::string& screen = "1024x768x24");
  const std::string& name() const { return name_; }  // "" when the server did not come up

 private:
  ChildProcess server_;
  std::string name_;
};

}  // namespace halvenor::testing
