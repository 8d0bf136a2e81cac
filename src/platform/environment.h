#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvenor::platform {

// An environment variable as UTF-8; nothing when it is not set (set but empty gives "").
std::optional<std::string> get_env(const std::string& name);

// The user's home (profile) directory.
std::filesystem::path home_directory();

// The computer's host name; "" when it cannot be read.
std::string host_name();

// The command line as UTF-8 texts, the program first. On Windows the wide command line is read
// (argv there is in the ANSI code page); elsewhere argv is taken as it is.
std::vector<std::string> program_arguments(int argc, char** argv);
// Full path of the running program file.
std::filesystem::path executable_path();

// Where the agent is installed when nothing says otherwise: C:\Program Files\Halvenor on
// Windows, the folder of the running program elsewhere.
std::filesystem::path default_application_directory();

}  // namespace halvenor::platform
