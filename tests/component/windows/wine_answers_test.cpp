// What the agent makes of the answers Wine gives where Windows would answer otherwise: the
// lock guardian and the usage monitor on the real Win32 workstation, everything else faked.
// Wine has no lock screen (LockWorkStation fails with ERROR_CALL_NOT_IMPLEMENTED) and no
// Remote Desktop information for its console session (WTSQuerySessionInformationW fails).

#include <windows.h>

#include <gtest/gtest.h>

#include "backend/agent_cache.h"
#include "config/agent_config.h"
#include "enforce/agent_lock.h"
#include "enforce/agent_monitor.h"
#include "platform/windows/windows_platform.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_access.h"
#include "support/windows/win32_test_support.h"

namespace halvenor {
namespace {

using testing::FakePlatform;
using testing::LogCapture;
using testing::running_under_wine;
using testing::TempDir;

class WineAnswersTest : public ::testing::Test {
 protected:
  WineAnswersTest()
      : services{fakes.clock,   fakes.processes,   workstation,   fakes.single_instance,
                 fakes.secrets, fakes.hardware_id, *fakes.http,   fakes.notifier,
                 fakes.tray,    fakes.shares,      fakes.launcher},
        config(services, dir.path()) {}

  void SetUp() override {
    if (!running_under_wine()) {
      GTEST_SKIP() << "these are Wine's answers; on Windows the lock would lock this session";
    }
  }

  TempDir dir;
  FakePlatform fakes;
  platform::WindowsWorkstation workstation;
  platform::Platform services;
  LogCapture log;
  AgentConfig config;
};

TEST_F(WineAnswersTest, RefusedLockIsRequestedAgainOnEveryPass) {
  SetLastError(0);
  EXPECT_FALSE(workstation.lock());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));

  config.update_state({.dry_run = false, .is_over_limit = true});
  LockGuardian guardian(config, workstation, fakes.clock);
  guardian.run_pass();
  fakes.clock.advance(LockGuardian::GRACE_SECONDS);
  guardian.run_pass();
  EXPECT_EQ(log.count("Locking workstation"), 1);
  EXPECT_TRUE(guardian.locked());

  // No lock screen ever comes to the front, so every pass (the locking one included) finds the
  // desktop and asks again: a refused lock is never taken as done.
  const std::string relock = "Detected unlock attempt - re-locking";
  EXPECT_EQ(log.count(relock), 1);
  for (int pass = 0; pass < 3; ++pass) {
    fakes.clock.advance(LockGuardian::CHECK_INTERVAL);
    guardian.run_pass();
  }
  EXPECT_EQ(log.count(relock), 4);
  EXPECT_TRUE(guardian.locked());
  EXPECT_FALSE(log.contains("Lock released"));
}

TEST_F(WineAnswersTest, FailedSessionQueryCountsAsTheConsole) {
  EXPECT_FALSE(workstation.session_client_name().has_value());

  CacheManager cache(config, fakes.clock);
  UsageMonitor monitor(config, cache, services);
  EXPECT_FALSE(testing::access(monitor)._is_rdp_session());
  EXPECT_FALSE(testing::access(monitor)._is_rdp_session());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[INFO] Monitor: Session type: Console"});
}

}  // namespace
}  // namespace halvenor
