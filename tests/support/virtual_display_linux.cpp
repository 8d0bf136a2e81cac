#include "support/virtual_display.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

#include <X11/Xlib.h>

namespace halvenor::testing {

using namespace std::chrono_literals;

std::optional<std::filesystem::path> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) {
    return std::nullopt;
  }
  std::stringstream directories(path);
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    std::filesystem::path candidate = std::filesystem::path(directory) / program;
    if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

VirtualDisplay::VirtualDisplay(const std::filesystem::path& xvfb,
                               const std::filesystem::path& output_dir, const std::string& screen)
    : server_(xvfb, {"-displayfd", "1", "-noreset", "-screen", "0", screen, "-nolisten", "tcp"},
              {{"PATH", std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin"}},
              output_dir) {
  // The server writes its display number once it accepts connections. Without -noreset it
  // would reset whenever its last client leaves, and a probe opening its own connection could
  // meet a server in the middle of that reset.
  if (wait_for_file_content(server_.stdout_path(), "\n", 20s)) {
    std::string name = read_file(server_.stdout_path());
    name.resize(name.find('\n'));
    name.insert(name.begin(), ':');
    // A busy machine may announce the number a moment before connections succeed.
    for (int attempt = 0; attempt < 100 && name_.empty(); ++attempt) {
      if (Display* probe = XOpenDisplay(name.c_str())) {
        XCloseDisplay(probe);
        name_ = name;
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
  }
}

}  // namespace halvenor::testing
