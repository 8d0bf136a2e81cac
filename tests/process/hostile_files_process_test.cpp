// The built agent with something other than a file in the place of one of its files. The
// configuration folder is the child's to write: a FIFO there would hold the start for ever, a
// link to an endless device or a huge file would be read without end. Each is a damaged file: the
// agent says so, naming the file and the reason, and starts all its workers.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "process/process_support.h"

namespace halvenor::testing {
namespace {

// The last line of the start: every worker thread, the overlay's included, is running.
const std::string kWorkersStarted = "[INFO] Agent: Thread 'overlay' started";

struct AgentFile {
  std::string name;     // in the configuration folder
  std::string warning;  // how its loader says that it could not load it
  bool on_stderr;       // loaded before the log is open: the warning goes to standard error
};

const AgentFile kConfig{"config.json", "Failed to load config file: ", true};
const AgentFile kPolicyCache{"policy_cache.json", "Failed to load cached policy: ", true};
const AgentFile kMonitorState{"monitor_state.json",
                              "[WARNING] Monitor: Failed to load state: ", false};

struct Thing {
  std::string name;
  std::function<void(const fs::path&)> make;  // at the given path
  std::string reason;                         // in the failure text
};

const Thing kFifo{"Fifo",
                  [](const fs::path& path) {
                    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
                  },
                  "not a regular file"};
const Thing kDeviceLink{"LinkToDevZero",
                        [](const fs::path& path) { fs::create_symlink("/dev/zero", path); },
                        "not a regular file"};
const Thing kFolder{"Folder", [](const fs::path& path) { fs::create_directories(path / "inside"); },
                    "not a regular file"};
// 2 GiB that the file system keeps as a hole: nothing is written.
const Thing kHugeFile{"HugeSparseFile",
                      [](const fs::path& path) {
                        write_file(path, "{");
                        fs::resize_file(path, std::uintmax_t{2} << 30);
                      },
                      "larger than 1 MiB"};

struct HostileCase {
  AgentFile file;
  Thing thing;
};
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.file.name << " " << c.thing.name;
}

std::vector<HostileCase> every_case() {
  std::vector<HostileCase> cases;
  for (const AgentFile& file : {kConfig, kPolicyCache, kMonitorState}) {
    for (const Thing& thing : {kFifo, kDeviceLink, kFolder, kHugeFile}) {
      cases.push_back({file, thing});
    }
  }
  return cases;
}

class NotAFile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(NotAFile, IsLoggedAsDamagedAndTheAgentStartsAllItsWorkers) {
  const HostileCase& c = GetParam();
  Sandbox sandbox;
  fs::create_directories(sandbox.config_dir());
  const fs::path path = sandbox.config_dir() / c.file.name;
  c.thing.make(path);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  auto agent = sandbox.start();
  const auto log = [&] { return read_if_present(sandbox.log_path()); };
  const auto errors = [&] { return read_if_present(agent->stderr_path()); };
  ASSERT_TRUE(
      eventually([&] { return log().find(kWorkersStarted) != std::string::npos; }, kStartTimeout))
      << "the start did not reach its workers; log:\n"
      << log() << "\nstderr:\n"
      << errors();

  const std::string warning =
      c.file.warning + "cannot read " + path.string() + ": " + c.thing.reason;
  const std::string where = c.file.on_stderr ? errors() : log();
  EXPECT_EQ(count_of(where, warning), 1u) << where;
  ASSERT_TRUE(agent->running());
  // Still answering: Ctrl+C stops every thread and the process ends with 0.
  ASSERT_TRUE(stops_cleanly_on_interrupt(*agent));
}

INSTANTIATE_TEST_SUITE_P(InTheConfigurationFolder, NotAFile, ::testing::ValuesIn(every_case()),
                         [](const auto& param_info) {
                           std::string name = param_info.param.file.name;
                           name.erase(
                               std::remove_if(name.begin(), name.end(),
                                              [](unsigned char ch) { return !std::isalnum(ch); }),
                               name.end());
                           return name + "_" + param_info.param.thing.name;
                         });

}  // namespace
}  // namespace halvenor::testing
