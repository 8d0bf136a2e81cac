#include "support/ui_display.h"

#include <stdlib.h>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/virtual_display.h"

namespace halvenor::testing {

void ensure_ui_display() {
  const char* display = std::getenv("DISPLAY");
  if (display != nullptr && *display != '\0') {
    return;
  }
  // One server for the whole test program; it goes when the program ends.
  static std::unique_ptr<TempDir> folder;
  static std::unique_ptr<VirtualDisplay> server;
  if (!server) {
    const auto xvfb = find_on_path("Xvfb");
    ASSERT_TRUE(xvfb.has_value()) << "the UI tests need Xvfb (scripts/setup.sh installs it)";
    folder = std::make_unique<TempDir>();
    server = std::make_unique<VirtualDisplay>(*xvfb, folder->path() / "xvfb", "1280x1024x24");
  }
  ASSERT_FALSE(server->name().empty())
      << "Xvfb did not start: " << read_file(folder->path() / "xvfb" / "stderr.txt");
  ::setenv("DISPLAY", server->name().c_str(), 1);
}

}  // namespace halvenor::testing
