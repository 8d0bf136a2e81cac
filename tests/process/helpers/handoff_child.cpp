// Hands over to an installer the way the agent does, with the places a test names, so that a
// test sees the real hand-off from outside: the process's end and exit code, the script it
// wrote, and what the script (or its stand-in) went on to do.
//   handoff_child INSTALLER TEMP_DIR CONFIG_DIR SYSTEM_FOLDER ELEVATOR OWN_EXECUTABLE
//                 BEFORE_INSTALL_MS BEFORE_FLAG_MS
// Exits 0 when it handed over (from inside the hand-off), 3 when the hand-off returned (failed),
// 2 for a bad command line.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/text.h"
#include "platform/environment.h"
#include "platform/platform.h"
#include "update/upgrade_handoff.h"

int main(int argc, char** argv) {
  using namespace halvenor;
  const std::vector<std::string> arguments = platform::program_arguments(argc, argv);
  if (arguments.size() != 9) {
    return 2;
  }
  logging::configure(logging::Level::info, {std::make_shared<logging::StdoutSink>()});
  auto native = platform::make_native_platform();
  HandOffPlaces places;
  places.temp_dir = path_from_utf8(arguments[2]);
  places.config_dir = path_from_utf8(arguments[3]);
  places.system_folder = path_from_utf8(arguments[4]);
  places.elevator = path_from_utf8(arguments[5]);
  places.own_executable = path_from_utf8(arguments[6]);
  places.waits = {std::chrono::milliseconds(std::stoll(arguments[7])),
                  std::chrono::milliseconds(std::stoll(arguments[8]))};
  HandOffServices services{native->services().launcher, nullptr};
  _run_upgrade(arguments[1], services, places);
  return 3;
}
