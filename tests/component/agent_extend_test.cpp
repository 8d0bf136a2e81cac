/*
 * Drives ExtensionManager against a scripted backend and a fake clock. An accepted POST makes the
 * manager pending, and passes then ask for the status with GET until the answer says approved,
 * which ends the polling and stores the minutes. Most tests call run_pass() directly, so no
 * waiting is involved. The last one runs the real loop and stops it from the clock's sleep hook.
 * Config, cache, backend, log and clocks come from the shared fixture base.
 */
#include "backend/agent_extend.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "backend/agent_cache.h"
#include "support/backend_double.h"
#include "support/bounded_wait.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/registered_device.h"
#include "support/temp_dir.h"

namespace halvenor {
namespace {

using testing::BackendDouble;
using testing::FakeClock;
using testing::FakePlatform;
using testing::HookedClock;
using testing::LogCapture;
using testing::ScriptedAnswer;
using testing::TempDir;
using testing::write_file;

const std::string kRequest = "/api/agent/extension/request";
const std::string kStatus = "/api/agent/extension/status";
const ScriptedAnswer kUndecided{200, R"({"data": {"approved": false}})"};

// The base class and the manager are built before the constructor body runs, so clearing the log
// there also drops anything their construction wrote.
class ExtensionManagerTest : public testing::RegisteredDeviceTest {
 protected:
  ExtensionManagerTest() {
    log.clear();  // only what the component itself logs
    // Defaults: the request is accepted and the status stays undecided. A test overrides only the
    // answer it is about.
    backend.answer("POST", kRequest, {200, "{}"});
    backend.answer("GET", kStatus, kUndecided);
  }

  std::size_t status_requests() const { return backend.requests_to(kStatus).size(); }

  ExtensionManager manager{config, cache, clock};
};

TEST_F(ExtensionManagerTest, WithoutARequestPassesAskNothing) {
  for (int i = 0; i < 5; ++i) {
    manager.run_pass();
  }
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_FALSE(manager.pending());
  EXPECT_FALSE(manager.approved());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ExtensionManagerTest, OnlyAnAcceptedRequestStartsThePolling) {
  // The answer code must be exactly 200: a 201 leaves the manager as idle as a 500 or an
  // unreachable backend does.
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    bool down;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"accepted", {200, "{}"}, false, true},
      {"server error", {500, "{}"}, false, false},
      {"other success code", {201, "{}"}, false, false},
      {"backend down", {200, "{}"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The backend and log are shared by the cases, so both are emptied to make the counts below
    // belong to one case.
    backend.clear_requests();
    log.clear();
    backend.answer("POST", kRequest, c.answer);
    if (c.down) {
      backend.go_down();
    }
    ExtensionManager fresh(config, cache, platform.clock);
    EXPECT_EQ(fresh.request(), c.accepted);
    EXPECT_EQ(fresh.pending(), c.accepted);
    // The line is written whatever the outcome, so it records the attempt and not its success.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[INFO] Extension: Requesting 15 minute extension"});
    if (c.down) {
      // The backend must be reachable again before the pass below; otherwise zero status requests
      // would not prove that the manager chose not to ask.
      backend.come_back();
    } else {
      const auto sent = backend.requests_to(kRequest);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].method, "POST");
      EXPECT_EQ(sent[0].body, R"({"requested_minutes": 15})");
    }
    fresh.run_pass();
    EXPECT_EQ(status_requests(), c.accepted ? 1u : 0u);
  }
}

TEST_F(ExtensionManagerTest, RequestSendsTheMinutesAsked) {
  EXPECT_TRUE(manager.request(45));
  EXPECT_EQ(backend.requests_to(kRequest).at(0).body, R"({"requested_minutes": 45})");
  EXPECT_EQ(log.count("Requesting 45 minute extension"), 1);
}

TEST_F(ExtensionManagerTest, UndecidedRequestIsAskedAboutOnEveryPassUntilApproved) {
  ASSERT_TRUE(manager.request(15));
  // An undecided answer changes no state, so pass i brings the status count to exactly i.
  for (int i = 1; i <= 3; ++i) {
    manager.run_pass();
    EXPECT_EQ(status_requests(), static_cast<std::size_t>(i));
    EXPECT_TRUE(manager.pending());
    EXPECT_FALSE(manager.approved());
  }
  // A status the backend cannot give leaves the request pending too.
  backend.answer("GET", kStatus, {500, "{}"});
  manager.run_pass();
  EXPECT_TRUE(manager.pending());

  backend.answer("GET", kStatus, {200, R"({"data": {"approved": true, "approved_minutes": 20}})"});
  manager.run_pass();
  EXPECT_FALSE(manager.pending());
  EXPECT_TRUE(manager.approved());
  EXPECT_EQ(manager.approved_minutes(), 20);
  EXPECT_EQ(log.lines().back(), "[INFO] Extension: Extension approved: +20 minutes");

  const std::size_t asked = status_requests();
  // Three undecided answers, one 500 and one approval make five requests.
  EXPECT_EQ(asked, 5u);
  for (int i = 0; i < 3; ++i) {
    manager.run_pass();
  }
  EXPECT_EQ(status_requests(), asked) << "no status requests once approved";
  EXPECT_EQ(log.count("Extension approved: +20 minutes"), 1);
}

// The minutes are optional in an approval: without them the extension still counts as approved,
// with 0 minutes.
TEST_F(ExtensionManagerTest, ApprovalWithoutMinutesCountsAsZero) {
  backend.answer("GET", kStatus, {200, R"({"data": {"approved": true}})"});
  ASSERT_TRUE(manager.request());
  manager.run_pass();
  EXPECT_TRUE(manager.approved());
  EXPECT_EQ(manager.approved_minutes(), 0);
  EXPECT_EQ(log.count("Extension approved: +0 minutes"), 1);
}

TEST_F(ExtensionManagerTest, LoopWaitsAMinuteThenPollsEveryThirtySeconds) {
  ASSERT_TRUE(manager.request(15));
  // The number 1 stands in for true here, so the approval flag is accepted as a number as well as
  // a boolean.
  backend.answer_sequence(
      "GET", kStatus, {kUndecided, {200, R"({"data": {"approved": 1, "approved_minutes": 10}})"}});
  // Sleep 1 is the 60 s wait, the first poll is undecided, sleep 2 leads to the approving poll,
  // and sleep 3 to a pass that must ask nothing. Stopping at sleep 4 therefore leaves room for one
  // silent pass.
  clock.on_sleep([&](int sleeps) {
    if (sleeps == 1) {
      EXPECT_EQ(status_requests(), 0u) << "nothing is asked before the first wait";
    }
    if (sleeps == 4) {
      manager.stop();
    }
  });
  // Removes the line written by request(), since the log is compared as a whole below.
  log.clear();
  testing::finishes_within("the manager's loop", [&] { manager.run(); });
  EXPECT_EQ(platform.clock.sleeps(), (std::vector<double>{60, 30, 30, 30}));
  EXPECT_EQ(status_requests(), 2u) << "approved on the second poll, not asked on the third";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[INFO] Extension: Extension manager started",
                             "[INFO] Extension: Extension approved: +10 minutes",
                         }));
  EXPECT_TRUE(manager.approved());
  EXPECT_EQ(manager.approved_minutes(), 10);
}

}  // namespace
}  // namespace halvenor
