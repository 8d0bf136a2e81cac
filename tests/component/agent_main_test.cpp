/*
 * Checks how the agent starts up and shuts down: reading the debug switch, setting up the log,
 * claiming the single-instance name and turning failures into an exit code. Constructing an Agent
 * opens its log under the given folder, and start() then claims the name before anything else is
 * begun. A refused claim leaves start() as an ExitRequest, while start_agent() catches failures,
 * stops the agent and returns the code. Most tests judge the outcome by the text of the log file.
 */
#include "app/agent_main.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/bounded_wait.h"
#include "support/env_override.h"
#include "support/fakes.h"
#include "support/line_end.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvenor {
namespace {

using testing::EnvOverride;
using testing::FakePlatform;
using testing::finishes_within;
using testing::read_file;
using testing::TempDir;
using testing::with_line_ends;
using Throw = testing::FakeSingleInstance::Throw;

// No value means the environment variable is not set, which is a separate case from an empty one.
struct DebugCase {
  std::optional<std::string> value;
  bool on;
};

TEST(DebugRequestedTest, AcceptsOneTrueOrYesTrimmedAndInAnyCase) {
  // Surrounding spaces, tabs and newlines are ignored, but the rest must match a whole word:
  // "true!" and other numbers such as 2 leave debugging off.
  const std::vector<DebugCase> cases = {
      {"1", true},           {"true", true},   {" TRUE ", true}, {"Yes", true},
      {"\tyes\n", true},     {"on", false},    {"2", false},     {"", false},
      {std::nullopt, false}, {"true!", false}, {"0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_requested(c.value), c.on) << (c.value ? "'" + *c.value + "'" : "unset");
  }
}

class AgentTest : public ::testing::Test {
 protected:
  // Logging is shared by the whole process. The destructor body runs before the members are
  // destroyed, so logging is reset while the folder with the log file still exists.
  ~AgentTest() override { logging::reset(); }

  std::string log_text() const { return read_file(dir / "conf" / "logs" / "agent.log"); }

  // Shields the tests from a debug setting in the environment they are run from.
  EnvOverride no_debug{"HALVENOR_DEBUG", std::nullopt};
  TempDir dir;
  FakePlatform platform;
};

TEST_F(AgentTest, ConstructionSetsUpTheLogInTheConfigurationFolder) {
  ::testing::internal::CaptureStdout();
  Agent agent(platform.services, dir / "conf");
  agent.logger.info("hello");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(agent.config._debug);
  // Standard output is a text stream: the C runtime writes its line ends (CR LF on Windows) and
  // the capture reads them back as "\n"; a line end written twice would show as a stray "\r".
  EXPECT_NE(out.find("[INFO] Agent: hello\n"), std::string::npos) << out;
  EXPECT_NE(log_text().find(with_line_ends("[INFO] Agent: hello\n")), std::string::npos);
}

TEST_F(AgentTest, DebugLoggingPrintsItsNoticeWhicheverValueTurnedItOn) {
  // Overrides the fixture's unset variable, and must come before the Agent because the switch is
  // read during construction.
  EnvOverride debug("HALVENOR_DEBUG", "yes");
  ::testing::internal::CaptureStdout();
  Agent agent(platform.services, dir / "conf");
  agent.logger.debug("details");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(agent.config._debug);
  // The notice has to be the very first output, and its text says 1 even though the value here is
  // "yes".
  EXPECT_TRUE(out.starts_with("[DEBUG] Debug logging enabled (HALVENOR_DEBUG=1)\n")) << out;
  EXPECT_NE(log_text().find("[DEBUG] Agent: details"), std::string::npos);
}

TEST_F(AgentTest, SecondInstanceEndsWithCodeOneBeforeStartingAnything) {
  // Plays the first instance: the name is taken before the agent under test asks for it.
  auto held = platform.single_instance.claim(AppMutex::DEFAULT_NAME);
  ::testing::internal::CaptureStdout();
  Agent agent(platform.services, dir / "conf");
  // An agent that goes on to start stays in start() for good, hence the limit.
  std::optional<int> exit_code;
  finishes_within("the start of a second instance", [&] {
    try {
      agent.start();
    } catch (const ExitRequest& request) {
      exit_code = request.code();
    }
  });
  ::testing::internal::GetCapturedStdout();
  // Had start() returned normally, the optional would still be empty and this check would fail.
  EXPECT_EQ(exit_code, 1);
  const std::string text = log_text();
  EXPECT_NE(text.find(with_line_ends("[INFO] Agent: Halvenor Agent starting...\n")),
            std::string::npos);
  EXPECT_NE(
      text.find(with_line_ends("[ERROR] Agent: Another instance is already running. Exiting.\n")),
      std::string::npos);
  // A thread line in the log would mean that the agent had gone past the claim.
  EXPECT_EQ(text.find("Thread '"), std::string::npos) << text;
  EXPECT_TRUE(platform.single_instance.held(AppMutex::DEFAULT_NAME)) << "the first one keeps it";
}

TEST_F(AgentTest, MutexThatCannotBeCreatedCountsAsAnotherInstance) {
  platform.single_instance.fail_with("permission denied");
  ::testing::internal::CaptureStdout();
  Agent agent(platform.services, dir / "conf");
  // The limit helper lets the exception through, so the ExitRequest can be checked from outside.
  EXPECT_THROW(finishes_within("the start without a mutex", [&] { agent.start(); }), ExitRequest);
  ::testing::internal::GetCapturedStdout();
  const std::string text = log_text();
  EXPECT_NE(text.find(with_line_ends("[ERROR] Mutex: Failed to create mutex\n")), std::string::npos)
      << text;
  EXPECT_NE(
      text.find(with_line_ends("[ERROR] Agent: Another instance is already running. Exiting.\n")),
      std::string::npos);
}

TEST_F(AgentTest, StartEndingInAnyFailureLogsItStopsAndGivesExitCodeOne) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> break_start;
    std::string critical;
  };
  // The first failure is a standard exception, whose text reaches the log. The second throws an
  // object of another type, which has no text to give and is logged as an unknown failure.
  const std::vector<Case> cases = {
      {"StandardException",
       [](FakePlatform& p) { p.single_instance.throw_on_claim(Throw::standard); },
       "[CRITICAL] Agent: Fatal error: claim exploded"},
      {"ForeignObject", [](FakePlatform& p) { p.single_instance.throw_on_claim(Throw::foreign); },
       "[CRITICAL] Agent: Fatal error: unknown failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder and platform, so the log it reads cannot contain lines from
    // the case before.
    TempDir folder;
    FakePlatform broken;
    ::testing::internal::CaptureStdout();
    Agent agent(broken.services, folder / "conf");
    // The claim is broken only after construction, so the failure arises inside the start.
    c.break_start(broken);
    // Starts at 0 so that the expected 1 can only come from start_agent().
    int exit_code = 0;
    finishes_within("a start that fails", [&] { exit_code = start_agent(agent); });
    EXPECT_EQ(exit_code, 1);
    ::testing::internal::GetCapturedStdout();
    const std::string text = read_file(folder / "conf" / "logs" / "agent.log");
    EXPECT_NE(text.find(c.critical), std::string::npos) << text;
    EXPECT_NE(text.find("[INFO] Agent: Agent stopped."), std::string::npos) << text;
    EXPECT_EQ(text.find("Thread '"), std::string::npos) << text;
    EXPECT_FALSE(broken.single_instance.held(AppMutex::DEFAULT_NAME));
    // The fixture resets logging only once, at the end of the test. Here it must happen in each
    // round, before the round's folder goes away and the next agent sets up its own log.
    logging::reset();
  }
}

TEST_F(AgentTest, StopReleasesTheGuardAndCanBeCalledTwice) {
  ::testing::internal::CaptureStdout();
  Agent agent(platform.services, dir / "conf");
  // Takes the name directly, because a successful start() would not return.
  ASSERT_TRUE(agent.mutex.acquire());
  EXPECT_TRUE(platform.single_instance.held(AppMutex::DEFAULT_NAME));
  agent.stop();
  // The second call finds the name already released and must do no harm.
  agent.stop();
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(platform.single_instance.held(AppMutex::DEFAULT_NAME));
  const std::string text = log_text();
  EXPECT_NE(text.find(with_line_ends("[INFO] Agent: Agent stopping...\n")), std::string::npos);
  EXPECT_NE(text.find(with_line_ends("[INFO] Agent: Agent stopped.\n")), std::string::npos);
}

TEST_F(AgentTest, LogFolderThatCannotBeCreatedFailsConstruction) {
  // A plain file occupies the name of the log folder, so the folder cannot be created.
  testing::write_file(dir / "conf" / "logs", "a file where the folder should be");
  testing::LogCapture quiet;
  // The constructor passes the error on, so no agent exists that would run without a log file.
  EXPECT_THROW(Agent(platform.services, dir / "conf"), std::exception);
}

}  // namespace
}  // namespace halvenor
