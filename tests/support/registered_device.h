#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/agent_cache.h"
#include "backend/policy_sync.h"
#include "config/agent_config.h"
#include "support/backend_double.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvenor::testing {

// A registered device talking to the backend double, with the pieces a background loop needs:
// its configuration, the request cache and a hooked fake clock.
class RegisteredDeviceTest : public ::testing::Test {
 protected:
  // Written before the configuration reads it.
  std::filesystem::path registered_dir() {
    write_file(dir / "config.json", R"({"backend_url": ")" + backend.url() +
                                        R"(", "device_id": "dev-1", "target_username": "kid"})");
    return dir.path();
  }

  TempDir dir;
  FakePlatform platform;
  BackendDouble backend;
  LogCapture log;
  AgentConfig config{platform.services, registered_dir()};
  PolicySync& sync{connect_to_backend(config, platform.services)};
  CacheManager cache{config, platform.clock};
  HookedClock clock{platform.clock};
};

}  // namespace halvenor::testing
