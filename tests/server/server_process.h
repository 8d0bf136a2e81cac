#pragma once

// halvenor-server started as a program by a test: on a free port of the loopback address, with
// its own data folder, the address learnt from what it prints once it is ready.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace halvenor::testing {

inline constexpr auto kWait = std::chrono::milliseconds(30000);

inline std::map<std::string, std::string> server_environment(
    const std::map<std::string, std::string>& extra = {}) {
  std::map<std::string, std::string> environment = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      environment[name] = value;
    }
  }
  environment.insert(extra.begin(), extra.end());
  return environment;
}

// A server started on a free port of the loopback address.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& data, const std::filesystem::path& output,
                const std::map<std::string, std::string>& environment = {},
                const std::vector<std::string>& extra_arguments = {})
      : child_(HALVENOR_SERVER_PATH, arguments(data, extra_arguments),
               server_environment(environment), output) {
    EXPECT_TRUE(wait_for_file_content(child_.stdout_path(), "listening on http://", kWait))
        << read_file(child_.stdout_path()) << read_file(child_.stderr_path());
    std::smatch found;
    const std::string printed = read_file(child_.stdout_path());
    if (std::regex_search(printed, found,
                          std::regex(R"(listening on http://127\.0\.0\.1:(\d+)/)"))) {
      port_ = std::stoi(found[1]);
    }
  }
  int port() const { return port_; }
  ChildProcess& child() { return child_; }
  std::string output() const { return read_file(child_.stdout_path()); }

 private:
  static std::vector<std::string> arguments(const std::filesystem::path& data,
                                            const std::vector<std::string>& extra) {
    std::vector<std::string> all = {"--data", data.string(), "--listen", "127.0.0.1:0"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  ChildProcess child_;
  int port_ = 0;
};

}  // namespace halvenor::testing
