// monitor_state.json as the child may leave it, read by the usage monitor as it is built; the
// count it takes is saved in the one-line form and must read back the same.

#include <regex>
#include <string>

#include "backend/agent_cache.h"
#include "config/agent_config.h"
#include "enforce/agent_monitor.h"
#include "fuzz_support.h"
#include "support/test_access.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  static AgentFiles& files = agent_files();
  static FuzzPlatform& platform = files.platform;
  static const std::filesystem::path& folder = files.folder;
  static AgentConfig config(platform.services, folder);
  static CacheManager cache(config, platform.clock);
  // The one-line form: today's service day and the seconds as a real number.
  static const std::regex form(
      R"(\{"date": "2025-03-01", "total_seconds": -?[0-9]+(\.[0-9]+)?(e[+-][0-9]{2,3})?\})");

  const std::filesystem::path state_file = folder / "monitor_state.json";
  write_bytes(state_file, as_text(data, size));

  double loaded = 0;
  {
    UsageMonitor monitor(config, cache, platform.services);
    loaded = monitor.get_active_minutes();
    testing::access(monitor)._save_state();
  }
  const std::string saved = read_bytes(state_file);
  require(std::regex_match(saved, form), "monitor_state.json is not saved in its one-line form",
          saved);
  UsageMonitor again(config, cache, platform.services);
  require(again.get_active_minutes() == loaded,
          "monitor_state.json does not read back as it was saved", saved);
  return 0;
}
