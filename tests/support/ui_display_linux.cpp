#include "support/ui_display.h"

#include <stdlib.h>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/virtual_display.h"

// Last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace halvenor::testing {

void ensure_ui_display() {
  // As the agent does before any thread starts: the windows of a test may be made on several
  // threads, each with an X connection of its own, and Xlib's own shared state (the extension
  // records of every connection) is guarded only once it has been told about threads.
  static const bool threads_initialised = XInitThreads() != 0;
  ASSERT_TRUE(threads_initialised) << "Xlib cannot be used from several threads here";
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
