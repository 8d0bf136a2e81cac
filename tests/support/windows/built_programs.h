// The programs of this build that the Win32 tests start, as the build passes their paths in
// (HALVENOR_AGENT_PATH, HALVENOR_TEST_CHILD_PATH): only for tests whose target defines them.
#pragma once

#include <filesystem>

#include "support/windows/win32_test_support.h"

namespace halvenor::testing {

inline std::filesystem::path agent_program() {
  return host_program_path(HALVENOR_AGENT_PATH);
}

inline std::filesystem::path test_child_program() {
  return host_program_path(HALVENOR_TEST_CHILD_PATH);
}

}  // namespace halvenor::testing
