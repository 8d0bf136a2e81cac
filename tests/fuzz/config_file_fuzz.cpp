// config.json as the child may leave it, read by the configuration as the agent builds it; what
// was read is saved and read back, and must come back the same.

#include <string>

#include "config/agent_config.h"
#include "fuzz_support.h"

namespace halvenor::fuzzing {
namespace {

struct LocalFields {
  std::string backend_url, device_id, update_source, target_username, nas_username, nas_password;
  friend bool operator==(const LocalFields&, const LocalFields&) = default;
};

LocalFields local_fields(const AgentConfig& config) {
  return {config.backend_url.get(),     config.device_id.get(),    config.update_source.get(),
          config.target_username.get(), config.nas_username.get(), config.nas_password.get()};
}

}  // namespace
}  // namespace halvenor::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  static AgentFiles& files = agent_files();
  static FuzzPlatform& platform = files.platform;
  static const std::filesystem::path& folder = files.folder;

  remove_file(folder / "policy_cache.json");
  write_bytes(folder / "config.json", as_text(data, size));

  LocalFields loaded;
  {
    AgentConfig config(platform.services, folder);
    loaded = local_fields(config);
    config.save_local();
  }
  const std::string saved = read_bytes(folder / "config.json");
  AgentConfig again(platform.services, folder);
  require(local_fields(again) == loaded, "config.json does not read back as it was saved", saved);
  return 0;
}
