// Files in the configuration folder that exist but cannot be read are reported with the
// system's reason, never taken for missing files. A loop of symbolic links stands in for every
// such case: it makes the existence check itself fail (as a folder that may not be searched
// does for other users), also for root.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ostream>

#include "backend/agent_cache.h"
#include "config/agent_config.h"
#include "enforce/agent_monitor.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvenor {
namespace {

using testing::at;
using testing::FakePlatform;
using testing::LogCapture;
using testing::TempDir;

struct UnreadableCase {
  const char* name;
  const char* file;
  std::string warning;
};
// Failure messages name the case, not its bytes.
void PrintTo(const UnreadableCase& c, std::ostream* os) {
  *os << c.name;
}

class UnreadableFileTest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableFileTest, IsReportedWithTheReasonAndTheDefaultsKept) {
  TempDir dir;
  FakePlatform platform;
  platform.clock.set_utc(at(2025, 3, 1, 10, 0, 0));
  LogCapture log;
  std::filesystem::create_symlink(GetParam().file, dir / GetParam().file);  // points at itself

  AgentConfig config(platform.services, dir.path());
  CacheManager cache(config, platform.clock);
  UsageMonitor monitor(config, cache, platform.services);

  bool reported = false;
  for (const auto& line : log.lines()) {
    if (line.starts_with(GetParam().warning)) {
      reported = true;
      EXPECT_NE(line.find("symbolic links"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(reported) << "no warning starting with " << GetParam().warning;
  EXPECT_TRUE(config.dry_run);
  EXPECT_EQ(monitor.get_active_minutes(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableFileTest,
    ::testing::Values(UnreadableCase{"ConfigFile", "config.json",
                                     "[WARNING] Config: Failed to load config file: "},
                      UnreadableCase{"PolicyCache", "policy_cache.json",
                                     "[WARNING] Config: Failed to load cached policy: "},
                      UnreadableCase{"MonitorState", "monitor_state.json",
                                     "[WARNING] Monitor: Failed to load state: "}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace halvenor
