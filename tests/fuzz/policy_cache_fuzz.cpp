// policy_cache.json as the child may leave it, read by the configuration at start; the state it
// gives is saved as the agent saves it and must read back the same.

#include <optional>
#include <string>

#include "config/agent_config.h"
#include "forms.h"
#include "fuzz_support.h"
#include "policy_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  static AgentFiles& files = agent_files();
  static FuzzPlatform& platform = files.platform;
  static const std::filesystem::path& folder = files.folder;

  remove_file(folder / "config.json");
  write_bytes(folder / "policy_cache.json", as_text(data, size));

  PolicyFields loaded;
  {
    AgentConfig config(platform.services, folder);
    // What the agent asks of a loaded cache before it has a backend.
    (void)config._is_cache_expired();
    (void)config.get_state();
    loaded = policy_fields(config);
    config._save_cache();
  }
  const std::string saved = read_bytes(folder / "policy_cache.json");
  require_file_form(saved);
  AgentConfig again(platform.services, folder);
  require(policy_fields(again) == loaded, "policy_cache.json does not read back as it was saved",
          saved);
  require(again._last_policy_fetch.get() == platform.clock.utc_now(),
          "the saved cache time does not read back", saved);
  return 0;
}
