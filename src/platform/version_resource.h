#pragma once

#include <string>

namespace halvenor::platform {

// The FileVersion text of the running executable as it is stored, untrimmed; "" when there is
// none. On Windows it is read from the executable's own version resource (string table
// "080404b0"); elsewhere the build compiles the same text in.
std::string own_file_version();

}  // namespace halvenor::platform
