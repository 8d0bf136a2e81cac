#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace halvenor::platform {

struct ProcessOutput {
  std::string standard_output;  // UTF-8, exactly as the child wrote it (line ends untouched)
  int exit_code = 0;
};

// Runs a program directly (never through a shell) with an argument list, without a console
// window, and captures its standard output. A child that outlives the time-out is killed and the
// run is a failure. A missing program is a failure too.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual Result<ProcessOutput> run(const std::string& program,
                                    const std::vector<std::string>& arguments,
                                    double timeout_seconds) = 0;
};

}  // namespace halvenor::platform
