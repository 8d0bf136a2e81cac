// The backend's answers as the API client reads them, each through the path the agent takes:
// registration and the policy through the configuration's synchronisation (an accepted policy
// is saved and must read back from policy_cache.json the same), the extension status through
// the extension manager, and the status of every other call.
//
// The first byte picks the answer and its status; the rest is the answer's body.

#include <string>

#include "backend/agent_cache.h"
#include "backend/agent_extend.h"
#include "backend/policy_sync.h"
#include "config/agent_config.h"
#include "fuzz_support.h"
#include "policy_fields.h"
#include "support/test_access.h"

namespace halvenor::fuzzing {
namespace {

// Plays one scripted backend answer to the agent's own client code and requires that what the
// agent concludes fits what it was served. The platform, its HTTP script and the folder are static
// and outlive an input, so each run first clears the two JSON files and the script, then builds a
// new AgentConfig and connects it. The selector byte then decides which calls are made and which
// of them get the fuzzed answer; the others get fixed ones, such as this policy after a fuzzed
// registration.
const char* const kPolicy =
    R"({"code": 0, "data": {"daily_limit": 120, "allowed_start": "17:00", "allowed_end": "21:00",)"
    R"( "dry_run": false, "is_in_allowed_period": true, "is_over_limit": false,)"
    R"( "remaining_minutes": 45}})";

enum class Answer { registration, policy, extension_status, status_only };

// The low three bits choose: 0, 1 and 2 stand for one answer each, while 3 to 7 all give the
// policy, so five selectors in eight go there.
Answer answer_of(std::uint8_t selector) {
  switch (selector & 0x07) {
    case 0:
      return Answer::registration;
    case 1:
      return Answer::extension_status;
    case 2:
      return Answer::status_only;
    default:
      return Answer::policy;  // the answer with the most to read
  }
}

// Uses bits 3 to 5, so the status varies independently of the kind of answer. Selector 0x2A has
// low bits 2 (status_only) and 0x2A >> 3 = 5, which gives 404. The top two bits have no effect.
int status_of(std::uint8_t selector) {
  static const int kStatuses[] = {200, 200, 200, 200, 201, 404, 500, 503};
  return kStatuses[(selector >> 3) & 0x07];
}

// Builds a second AgentConfig on the same folder, which can know the policy only from disk, and
// compares the fields of both. The file is read first, so that a failure shows the bytes as the
// first one saved them.
void require_accepted_policy_reads_back(const FuzzPlatform& platform, const AgentConfig& config,
                                        const std::filesystem::path& folder) {
  const std::string saved = read_bytes(folder / "policy_cache.json");
  AgentConfig again(platform.services, folder);
  require(policy_fields(again) == policy_fields(config),
          "an accepted policy does not read back from the cache", saved);
}

}  // namespace
}  // namespace halvenor::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  static AgentFiles& files = agent_files();
  static FuzzPlatform& platform = files.platform;
  static const std::filesystem::path& folder = files.folder;
  if (size == 0) {
    return 0;
  }
  const std::uint8_t selector = data[0];
  // Size 0 has already returned, so size - 1 cannot wrap; a one-byte input gives an empty body.
  const ScriptedHttp::Answer fuzzed{false, status_of(selector),
                                    std::string(as_text(data + 1, size - 1))};
  const Answer kind = answer_of(selector);

  // Must come before the AgentConfig is built, or an identifier or policy saved by an earlier
  // input would pass for this one's.
  remove_file(folder / "config.json");
  remove_file(folder / "policy_cache.json");
  platform.http.reset();
  platform.processes.answer("whoami", "kid\n");

  AgentConfig config(platform.services, folder);
  PolicySync& sync = connect_to_backend(config, platform.services);
  config.backend_url.set(BACKEND);

  switch (kind) {
    case Answer::registration:
    case Answer::policy: {
      if (kind == Answer::registration) {
        platform.http.answer("/api/agent/register", fuzzed);
        platform.http.answer("/api/agent/policy", {false, 200, kPolicy});
      } else {
        // Only the policy call is scripted in this branch, so the device gets its identifier here
        // instead of by registering.
        config.device_id.set("dev-1");
        platform.http.answer("/api/agent/policy", fuzzed);
      }
      const bool loaded = config.load_from_server();
      // In the registration case nothing here sets the identifier, so a non-empty one came from
      // the fuzzed answer.
      const bool registered = !config.device_id.get().empty();
      // Without a saved policy an unregistered device has none to go on.
      require(kind == Answer::policy || registered || !loaded,
              "an unregistered device claims a policy");
      // A fetch time equal to the platform's clock marks a policy taken in this run. The reverse
      // is not demanded: loading may succeed without a new policy.
      if (config._last_policy_fetch.get() == platform.clock.utc_now()) {
        require(loaded, "a policy was taken but loading reports failure");
        require_accepted_policy_reads_back(platform, config, folder);
      }
      if (kind == Answer::registration && registered) {
        // The identifier the backend gave is kept in config.json.
        AgentConfig again(platform.services, folder);
        require(again.device_id.get() == config.device_id.get(),
                "the registered device identifier does not read back");
      }
      break;
    }
    case Answer::extension_status: {
      platform.http.answer("/api/agent/extension/request", {false, 200, "{}"});
      platform.http.answer("/api/agent/extension/status", fuzzed);
      static CacheManager cache(config, platform.clock);
      ExtensionManager extension(config, cache, platform.clock);
      require(extension.request(15), "the extension request was not sent");
      extension.run_pass();
      // Asks for the same scripted status a second time, past the manager. Any answer short of
      // approval must leave the request pending.
      const auto [approved, minutes] = sync.check_extension_status();
      require(extension.approved() == approved && extension.pending() == !approved,
              "the extension manager and the client disagree on the answer");
      require(!approved || extension.approved_minutes() == minutes,
              "the approved minutes differ between two reads of one answer");
      break;
    }
    case Answer::status_only: {
      platform.http.fallback(fuzzed);
      // Only 200 itself counts: selector 0x22 gives 201, and every call below must then report
      // failure, whatever the body holds.
      const bool accepted = fuzzed.status == 200;
      require(sync.report_usage(12.5) == accepted, "a usage report's answer is misread");
      require(sync.send_heartbeat() == accepted, "a heartbeat's answer is misread");
      require(sync.report_abnormal("time_tamper", Json::object()) == accepted,
              "an abnormal report's answer is misread");
      require(sync.request_extension(15).ok() == accepted,
              "an extension request's answer is misread");
      require(verify_admin_password(BACKEND, platform.http, "secret") == accepted,
              "the password check's answer is misread");
      break;
    }
  }
  return 0;
}
