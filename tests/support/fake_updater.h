#pragma once

#include <optional>

#include "support/fakes.h"
#include "ui/system_tray.h"
#include "update/release_signing.h"

namespace halvenor::testing {

// The update check's services from a fake platform: the real HTTP client (the tests' servers are
// on loopback), the fake process runner, shares and launcher. The places are empty unless given:
// a test that reaches the hand-off names its own folders.
inline TrayUpdater fake_updater(FakePlatform& platform,
                                std::optional<ReleasePublicKey> release_key = std::nullopt,
                                HandOffPlaces places = {}) {
  return TrayUpdater{
      UpdateServices{*platform.http, platform.processes, platform.shares, release_key},
      platform.launcher, std::move(places)};
}

}  // namespace halvenor::testing
