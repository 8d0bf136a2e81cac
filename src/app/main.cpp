#include <string>
#include <vector>

#include "app/agent_main.h"
#include "platform/environment.h"
#include "platform/process_end.h"

int main(int argc, char** argv) {
  auto native = halvenor::platform::make_native_platform();
  const std::vector<std::string> arguments = halvenor::platform::program_arguments(argc, argv);
  const int exit_code = halvenor::run_main(arguments, native->services());
  // Detached worker threads may still be running: end the process without tearing down
  // objects they use.
  halvenor::end_process(exit_code);
}
