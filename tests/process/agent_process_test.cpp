// Runs the built agent as a child process and checks what a user or an administrator would see:
// exit codes, console output, the log file and the helper programs it starts.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/process_support.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/virtual_display.h"
#include "support/x11_window.h"

namespace halvenor::testing {
namespace {

// ---------------------------------------------------------------------------------------------
// Command line

struct ConfigureCase {
  // Becomes the last part of the test's name, so it must be unique in its suite and hold only
  // letters and digits.
  std::string name;
  std::vector<std::string> arguments;
};
// GoogleTest finds this by argument type and prints the name in a failure in place of the raw
// bytes of the struct.
void PrintTo(const ConfigureCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigureOption : public ::testing::TestWithParam<ConfigureCase> {};

TEST_P(ConfigureOption, WithoutADisplaySaysWhereToEditTheFileAndExitsZero) {
  Sandbox sandbox;
  auto agent = sandbox.start(GetParam().arguments);

  ASSERT_EQ(agent->wait_for_exit(kExitTimeout), 0);
  const std::string output = read_if_present(agent->stdout_path());
  const std::vector<std::string> lines = lines_of(output);
  ASSERT_EQ(lines.size(), 2u) << output;
  // rfind from position 0 can only match at the start of the line. What follows the colon is the
  // reason, which is left open.
  EXPECT_EQ(lines[0].rfind("错误: 图形界面 (Tk) 不可用，无法打开配置窗口: ", 0), 0u) << output;
  // %USERPROFILE% is expected as literal text: the message does not expand it.
  EXPECT_EQ(lines[1], "请手动编辑配置文件: %USERPROFILE%\\.halvenor\\config.json");
  EXPECT_EQ(read_if_present(agent->stderr_path()), "");
  // Asking for the configuration tool does not start the agent and writes nothing.
  EXPECT_FALSE(fs::exists(sandbox.log_path()));
  EXPECT_FALSE(fs::exists(sandbox.home() / ".halvenor"));
}

// Both tests of ConfigureOption, without and with a display, run for each of these. The third case
// shows that only the first argument decides.
INSTANTIATE_TEST_SUITE_P(Arguments, ConfigureOption,
                         ::testing::Values(ConfigureCase{"LongForm", {"--configure"}},
                                           ConfigureCase{"ShortForm", {"-c"}},
                                           ConfigureCase{"LaterArgumentsIgnored",
                                                         {"-c", "--something-else"}}),
                         [](const auto& param_info) { return param_info.param.name; });

// With a display the tool opens the administrator settings on the user's file and ends with code
// 0 once the window is closed; closing it saves nothing.
TEST_P(ConfigureOption, WithADisplayOpensTheAdministratorSettingsAndExitsZeroWhenClosed) {
  const auto xvfb = find_on_path("Xvfb");
  ASSERT_TRUE(xvfb.has_value()) << "the tool's window needs Xvfb (scripts/setup.sh installs it)";
  Sandbox sandbox;
  // Declared between the sandbox and the tool on purpose: destruction runs backwards, so the tool
  // ends before its display goes, and the display before the folder it was given.
  VirtualDisplay display(*xvfb, sandbox.root() / "xvfb");
  ASSERT_FALSE(display.name().empty()) << "the private X server did not come up";
  auto tool = sandbox.start(GetParam().arguments, {{"DISPLAY", display.name()}});

  // The title finds the window, so a changed or translated title fails here after kStartTimeout.
  // Whatever the tool printed is added to the message.
  ASSERT_TRUE(close_window_titled(display.name(), "Halvenor 管理员设置", kStartTimeout))
      << read_if_present(tool->stdout_path()) << read_if_present(tool->stderr_path());
  ASSERT_EQ(tool->wait_for_exit(kExitTimeout), 0) << read_if_present(tool->stderr_path());
  // The text speaks of creating the file with default values, yet closing the window must not do
  // so; the next check holds it to that.
  EXPECT_EQ(read_if_present(tool->stdout_path()),
            "配置文件路径: " + (sandbox.home() / ".halvenor" / "config.json").string() +
                "\n配置文件不存在或为空，将使用默认值创建。\n");
  EXPECT_FALSE(fs::exists(sandbox.home() / ".halvenor" / "config.json"));
  EXPECT_FALSE(fs::exists(sandbox.log_path()));
}

// The counterpart of ConfigureOption: arguments that look like the option but must not count as
// it. The match is exact in case and dashes, so --Configure and configure start the agent, and it
// looks at the first argument only, so --verbose -c does too.
class StartingArguments : public ::testing::TestWithParam<ConfigureCase> {};

TEST_P(StartingArguments, StartTheAgentInstead) {
  Sandbox sandbox;
  auto agent = sandbox.start(GetParam().arguments);

  ASSERT_TRUE(started(*agent, sandbox.log_path()));
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(read_if_present(agent->stdout_path()).find("请手动编辑配置文件"), std::string::npos);
  EXPECT_TRUE(stops_cleanly_on_interrupt(*agent));
}

INSTANTIATE_TEST_SUITE_P(Arguments, StartingArguments,
                         ::testing::Values(ConfigureCase{"None", {}},
                                           ConfigureCase{"CaseDiffers", {"--Configure"}},
                                           ConfigureCase{"UpperCaseShort", {"-C"}},
                                           ConfigureCase{"WithoutDashes", {"configure"}},
                                           ConfigureCase{"ShortFormSecond", {"--verbose", "-c"}},
                                           ConfigureCase{"LongFormSecond", {"x", "--configure"}}),
                         [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------------------------
// Start, log and stop

TEST(AgentLifecycle, LogsStartAndStopToFileAndStdoutAndExitsZeroOnInterrupt) {
  Sandbox sandbox;
  // Read before the agent starts and put through civil_seconds, to be compared with the seconds of
  // a log record. tm_year counts from 1900 and tm_mon from 0, so March 2024 arrives as 124 and 2
  // and is passed on as 2024 and 3.
  const double test_local_now = [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return civil_seconds(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                         static_cast<unsigned>(local.tm_mday), local.tm_hour, local.tm_min,
                         local.tm_sec);
  }();
  auto agent = sandbox.start();

  ASSERT_TRUE(started(*agent, sandbox.log_path()));
  // Running means running: no exit on its own after start-up.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(agent->running());
  // There is no display here: the overlay says why it cannot start, and the agent runs on.
  ASSERT_TRUE(wait_for_file_content(
      sandbox.log_path(), "[ERROR] Overlay: Overlay window could not be created: ", kStartTimeout))
      << read_if_present(sandbox.log_path());
  ASSERT_TRUE(agent->running());
  ASSERT_TRUE(stops_cleanly_on_interrupt(*agent));

  const std::string log = read_file(sandbox.log_path());
  const auto lines = lines_of(log);
  ASSERT_GE(lines.size(), 2u) << log;
  // Only the main thread runs before the workers start.
  EXPECT_NE(lines.front().find(kStarting), std::string::npos) << log;
  // The first synchronisation comes before the workers; without an address it only says so.
  EXPECT_NE(lines[1].find("[WARNING] Config: Backend URL not configured"), std::string::npos)
      << log;

  const auto records = parse_log(log);
  ASSERT_FALSE(records.empty());
  // From then on the workers write on their own schedule, before, between and after the main
  // thread's lines; the order is checked among the lines of one thread, the main thread's.
  std::vector<std::string> main_thread;
  for (const LogLine& record : records) {
    if (record.logger == "Agent") {
      main_thread.push_back(record.message);
    }
  }
  // The whole list is compared, so a worker that is added, renamed or started in another order has
  // to be changed here as well. The agent's two stop lines close it, with no line of this logger
  // between them and the last start.
  EXPECT_EQ(main_thread, (std::vector<std::string>{
                             "Halvenor Agent starting...", "Thread 'monitor' started",
                             "Thread 'lock' started", "Thread 'heartbeat' started",
                             "Thread 'detector' started", "Thread 'extension' started",
                             "Thread 'overlay' started", "Agent stopping...", "Agent stopped."}))
      << log;
  EXPECT_EQ(records.front().level, "INFO");
  EXPECT_EQ(records.front().logger, "Agent");
  EXPECT_EQ(records.front().message, "Halvenor Agent starting...");
  // Local time, the same clock the test reads (a wide margin for slow starts).
  if (std::getenv("TZ") == nullptr) {
    EXPECT_NEAR(records.front().seconds, test_local_now, 120.0);
  }
  // Equal stamps are allowed, since several lines can fall into the same millisecond.
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_LE(records[i - 1].seconds, records[i].seconds) << "time stamps go backwards";
  }

  // The console gets the very same lines as the file.
  EXPECT_EQ(read_if_present(agent->stdout_path()), log);
}

TEST(AgentLifecycle, AppendsToTheLogOfEarlierStarts) {
  Sandbox sandbox;
  // Written before the first start, so an agent that truncated its log on opening would lose this
  // line.
  write_file(Sandbox::log_path_in(sandbox.config_dir()), "earlier content\n");

  for (std::size_t round = 1; round <= 2; ++round) {
    auto agent = sandbox.start();
    // The log is kept between rounds, so in round 2 it already holds the start lines of round 1.
    // The round is passed on so that those are not taken for the new start.
    ASSERT_TRUE(started(*agent, sandbox.log_path(), round));
    ASSERT_TRUE(stops_cleanly_on_interrupt(*agent));
  }

  const std::string log = read_file(sandbox.log_path());
  EXPECT_EQ(log.rfind("earlier content\n", 0), 0u) << log;
  EXPECT_EQ(count_of(log, kStarting), 2u) << log;
  EXPECT_EQ(count_of(log, kStopped), 2u) << log;
  // The second start comes after the first stop.
  EXPECT_LT(log.find(kStopped), log.rfind(kStarting)) << log;
}

TEST(AgentLifecycle, FailsWithExitCodeOneWhenTheConfigFolderCannotBeCreated) {
  Sandbox sandbox;
  // A regular file where a parent folder should be makes the creation fail for every user.
  // Permission bits would not do, as they do not stop root.
  write_file(sandbox.root() / "blocker", "a regular file, not a folder");
  const fs::path config = sandbox.root() / "blocker" / "config";
  auto agent = sandbox.start({}, {{"HALVENOR_CONFIG_DIR", config.string()}});

  ASSERT_EQ(agent->wait_for_exit(kExitTimeout), 1);
  const std::string error = read_if_present(agent->stderr_path());
  EXPECT_NE(error, "");
  // Either the path or the system's own reason will do; the rest of the wording is left open.
  EXPECT_TRUE(error.find(config.string()) != std::string::npos ||
              error.find("Not a directory") != std::string::npos)
      << "stderr does not say why: " << error;
  EXPECT_EQ(read_if_present(agent->stdout_path()).find(kLockThread), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Single instance

struct SecondInstanceCase {
  std::string name;
  // Decides what the second instance's log file holds. With the same folder it is also the first
  // instance's file and contains that one's lock thread line once; with another folder it holds
  // the second instance's lines alone and the count is 0.
  bool same_config_dir;
};
void PrintTo(const SecondInstanceCase& c, std::ostream* os) {
  *os << c.name;
}

class SecondInstance : public ::testing::TestWithParam<SecondInstanceCase> {};

// The agents share one sandbox, and the second must give way whatever config folder it is given: a
// folder of its own does not make it a separate instance. The refusal must show in its exit code,
// on its console and in its log, and leave no trace on the first one's console.
TEST_P(SecondInstance, ExitsWithOneAndLeavesTheFirstRunning) {
  Sandbox sandbox;
  auto first = sandbox.start();
  ASSERT_TRUE(started(*first, sandbox.log_path()));

  const fs::path second_config =
      GetParam().same_config_dir ? sandbox.config_dir() : sandbox.root() / "other-config";
  auto second = sandbox.start({}, {{"HALVENOR_CONFIG_DIR", second_config.string()}});
  ASSERT_EQ(second->wait_for_exit(kExitTimeout), 1) << "stderr:\n"
                                                    << read_if_present(second->stderr_path());

  const std::string second_stdout = read_if_present(second->stdout_path());
  // Components built before the start may log (a saved count, say); the start itself is two lines.
  std::vector<LogLine> records;
  for (const auto& record : parse_log(second_stdout)) {
    if (record.logger == "Agent") {
      records.push_back(record);
    }
  }
  ASSERT_EQ(records.size(), 2u) << second_stdout;
  EXPECT_EQ(records[0].message, "Halvenor Agent starting...");
  EXPECT_EQ(records[1].level, "ERROR");
  EXPECT_EQ(records[1].logger, "Agent");
  EXPECT_EQ(records[1].message, "Another instance is already running. Exiting.");

  const std::string second_log = read_file(Sandbox::log_path_in(second_config));
  EXPECT_EQ(count_of(second_log, kAnotherInstance), 1u) << second_log;
  // Only the first instance ever started its lock thread.
  EXPECT_EQ(count_of(second_log, kLockThread), GetParam().same_config_dir ? 1u : 0u) << second_log;

  // Leaves the first instance time to fall over, should the second one's attempt have disturbed
  // it.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(stops_cleanly_on_interrupt(*first));
  EXPECT_EQ(read_if_present(first->stdout_path()).find(kAnotherInstance), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(ConfigFolders, SecondInstance,
                         ::testing::Values(SecondInstanceCase{"SameConfigDir", true},
                                           SecondInstanceCase{"OtherConfigDir", false}),
                         [](const auto& param_info) { return param_info.param.name; });

struct EndOfFirstCase {
  std::string name;
  bool interrupt;  // else SIGKILL: no chance to clean up
};
void PrintTo(const EndOfFirstCase& c, std::ostream* os) {
  *os << c.name;
}

class AfterFirstInstanceEnds : public ::testing::TestWithParam<EndOfFirstCase> {};

// The claim to be the only instance must end with the process, however it ends. After SIGKILL the
// agent runs no code of its own, so anything it leaves behind must not keep the next one out.
TEST_P(AfterFirstInstanceEnds, ANewInstanceStarts) {
  Sandbox sandbox;
  auto first = sandbox.start();
  ASSERT_TRUE(started(*first, sandbox.log_path()));
  if (GetParam().interrupt) {
    ASSERT_TRUE(stops_cleanly_on_interrupt(*first));
  } else {
    first->kill();
  }

  // A fresh folder gives the next agent an empty log. In the first one's log the old start lines
  // could be taken for the new start.
  const fs::path next_config = sandbox.root() / "next-config";
  auto next = sandbox.start({}, {{"HALVENOR_CONFIG_DIR", next_config.string()}});
  ASSERT_TRUE(started(*next, Sandbox::log_path_in(next_config)));
  EXPECT_EQ(read_if_present(Sandbox::log_path_in(next_config)).find(kAnotherInstance),
            std::string::npos);
  EXPECT_TRUE(stops_cleanly_on_interrupt(*next));
}

INSTANTIATE_TEST_SUITE_P(Endings, AfterFirstInstanceEnds,
                         ::testing::Values(EndOfFirstCase{"Interrupted", true},
                                           EndOfFirstCase{"Killed", false}),
                         [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------------------------
// config.json that cannot be loaded

struct ConfigFileCase {
  std::string name;
  std::string content;
  // Whether the content is accepted, and so whether the failure line is expected 0 times or once
  // on stderr.
  bool loads;
};
void PrintTo(const ConfigFileCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigFile : public ::testing::TestWithParam<ConfigFileCase> {};

// A file that cannot be read as JSON must not keep the agent from starting. The failure is told
// exactly once on stderr, and neither the log nor stdout may repeat it.
TEST_P(ConfigFile, ReportsLoadFailureOnStderrOnlyAndStillStarts) {
  Sandbox sandbox;
  write_file(sandbox.config_dir() / "config.json", GetParam().content);
  auto agent = sandbox.start();

  ASSERT_TRUE(started(*agent, sandbox.log_path()));
  EXPECT_TRUE(agent->running());
  ASSERT_TRUE(stops_cleanly_on_interrupt(*agent));

  const std::string failure = "Failed to load config file: ";
  const auto error_lines = lines_of(read_if_present(agent->stderr_path()));
  std::size_t failure_lines = 0;
  for (const std::string& line : error_lines) {
    // A bare message: no time stamp or level in front.
    failure_lines += line.rfind(failure, 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(failure_lines, GetParam().loads ? 0u : 1u) << "stderr:\n"
                                                       << read_if_present(agent->stderr_path());
  EXPECT_EQ(read_file(sandbox.log_path()).find(failure), std::string::npos);
  EXPECT_EQ(read_if_present(agent->stdout_path()).find(failure), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, ConfigFile,
    ::testing::Values(ConfigFileCase{"InvalidJson", "{\"device_id\": ", false},
                      // Notepad's byte order mark is skipped.
                      ConfigFileCase{"ByteOrderMark", "\xEF\xBB\xBF{\"device_id\": \"d-1\"}", true},
                      ConfigFileCase{"Valid", "{\"device_id\": \"d-1\"}", true}),
    [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------------------------
// HALVENOR_DEBUG

const std::string kDebugBanner = "[DEBUG] Debug logging enabled (HALVENOR_DEBUG=1)";

// The agent's debug messages in full and in order. The path is made canonical because kAgentPath
// may lead through a symbolic link. The reminder line is fixed, as no test here configures those
// values, and an empty id and address give "device_id= backend_url=".
std::vector<std::string> expected_diagnostics(const fs::path& config_dir,
                                              const std::string& device_id,
                                              const std::string& backend_url) {
  return {
      "=== Startup diagnostics ===",
      "executable: " + fs::canonical(kAgentPath).string(),
      "config_dir: " + config_dir.string(),
      "remind_before_minutes=5 remind_message='时间快到了，请保存你的工作！'",
      "device_id=" + device_id + " backend_url=" + backend_url,
      "=== End startup diagnostics ===",
  };
}

// Keeps only the Agent logger's DEBUG records, so debug lines written under other names cannot
// upset the exact comparison with expected_diagnostics.
std::vector<std::string> debug_messages(const std::string& log) {
  std::vector<std::string> messages;
  for (const LogLine& record : parse_log(log)) {
    if (record.level == "DEBUG" && record.logger == "Agent") {
      messages.push_back(record.message);
    }
  }
  return messages;
}

struct DebugCase {
  std::string name;
  std::optional<std::string> value;  // empty-optional: not set at all
  bool enabled;
};
void PrintTo(const DebugCase& c, std::ostream* os) {
  *os << c.name;
}

class DebugSwitch : public ::testing::TestWithParam<DebugCase> {};

TEST_P(DebugSwitch, ControlsStartupDiagnostics) {
  Sandbox sandbox;
  // An empty optional leaves the variable unset, which is a different case from setting it to an
  // empty string; both must keep debugging off.
  auto agent = sandbox.start({}, {{"HALVENOR_DEBUG", GetParam().value}});
  ASSERT_TRUE(started(*agent, sandbox.log_path()));
  ASSERT_TRUE(stops_cleanly_on_interrupt(*agent));

  const std::string log = read_file(sandbox.log_path());
  const std::string out = read_if_present(agent->stdout_path());
  if (GetParam().enabled) {
    // The banner is looked for on stdout. The list compared with the log on the next line has no
    // entry for it, so it must not turn up there as a debug record of the Agent logger.
    EXPECT_TRUE(has_line(out, kDebugBanner)) << out;
    EXPECT_EQ(debug_messages(log), expected_diagnostics(sandbox.config_dir(), "", "")) << log;
    // Diagnostics come after the start line and before the lock thread.
    EXPECT_LT(log.find(kStarting), log.find("Startup diagnostics")) << log;
    EXPECT_LT(log.find("End startup diagnostics"), log.find(kLockThread)) << log;
  } else {
    // No DEBUG line at all is allowed here, whichever logger it might come from.
    EXPECT_EQ(out.find("[DEBUG]"), std::string::npos) << out;
    EXPECT_EQ(log.find("[DEBUG]"), std::string::npos) << log;
  }
}

// Spaces and tabs around the value and its case do not matter, but the whole word does: " TRUE "
// and a tab before "YeS" switch debugging on, while "yes1" does not. "on" and "2" are not among
// the accepted words.
INSTANTIATE_TEST_SUITE_P(
    Values, DebugSwitch,
    ::testing::Values(DebugCase{"One", "1", true}, DebugCase{"TrueUpperCasePadded", " TRUE ", true},
                      DebugCase{"Yes", "yes", true}, DebugCase{"YesMixedCaseTab", "\tYeS", true},
                      DebugCase{"On", "on", false}, DebugCase{"Two", "2", false},
                      DebugCase{"Zero", "0", false}, DebugCase{"Empty", "", false},
                      DebugCase{"YesWithSuffix", "yes1", false},
                      DebugCase{"Unset", std::nullopt, false}),
    [](const auto& param_info) { return param_info.param.name; });

// Shows that config.json is loaded before the diagnostics are written. Names under .invalid are
// reserved and never resolve, so the agent reaches no real server.
TEST(DebugDiagnostics, ShowTheLoadedDeviceAndBackend) {
  Sandbox sandbox;
  write_file(sandbox.config_dir() / "config.json",
             R"({"device_id": "dev-42", "backend_url": "https://backend.example.invalid"})");
  auto agent = sandbox.start({}, {{"HALVENOR_DEBUG", "1"}});
  ASSERT_TRUE(started(*agent, sandbox.log_path()));
  ASSERT_TRUE(stops_cleanly_on_interrupt(*agent));

  const std::string log = read_file(sandbox.log_path());
  EXPECT_EQ(debug_messages(log),
            expected_diagnostics(sandbox.config_dir(), "dev-42", "https://backend.example.invalid"))
      << log;
}

// ---------------------------------------------------------------------------------------------
// Lock enforcement, against a fake loginctl

struct ToolCall {
  double seconds = 0;  // local time, on the same scale as LogLine::seconds
  std::vector<std::string> arguments;
};

// Lines written by the fake loginctl: "YYYY-MM-DD HH:MM:SS.nnnnnnnnn arg1 arg2 ...".
std::vector<ToolCall> read_calls(const fs::path& path) {
  // Group 6 takes the seconds with their fraction and group 7 the rest of the line. "2024-05-01
  // 10:20:30.250000000 lock-session" gives 30.25 seconds and the single argument lock-session.
  static const std::regex pattern(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}\.\d+)(.*)$)");
  std::vector<ToolCall> calls;
  // The fake may be adding a line while the test reads, so only complete lines are looked at.
  for (const std::string& line : lines_of(complete_lines(read_if_present(path)))) {
    std::smatch match;
    if (!std::regex_match(line, match, pattern)) {
      // Marks the test as failed but reads on, so the remaining calls still show up in later
      // messages.
      ADD_FAILURE() << "malformed call record: " << line;
      continue;
    }
    ToolCall call;
    call.seconds = civil_seconds(std::stoi(match[1]), static_cast<unsigned>(std::stoi(match[2])),
                                 static_cast<unsigned>(std::stoi(match[3])), std::stoi(match[4]),
                                 std::stoi(match[5]), std::stod(match[6]));
    // The script joins its arguments with spaces, so one that contains a space comes back as two
    // and an empty one disappears.
    std::istringstream words(match[7]);
    for (std::string word; words >> word;) {
      call.arguments.push_back(word);
    }
    calls.push_back(call);
  }
  return calls;
}

// Compares the whole argument list: lock-session with anything after it does not count as a lock.
// is_query_call looks at the first word only, and the enforcement test compares the rest of each
// query itself.
bool is_lock_call(const ToolCall& call) {
  return call.arguments == std::vector<std::string>{"lock-session"};
}
bool is_query_call(const ToolCall& call) {
  return !call.arguments.empty() && call.arguments.front() == "show-session";
}

template <typename Predicate>
std::size_t count_calls(const std::vector<ToolCall>& calls, Predicate predicate) {
  std::size_t count = 0;
  for (const ToolCall& call : calls) {
    count += predicate(call) ? 1 : 0;
  }
  return count;
}

// A sandbox whose loginctl is a script that adds a time-stamped line to calls_path() for each
// call. It answers show-session with yes if locked_flag() exists and with no otherwise, so a test
// brings up the lock screen by creating that file. Any other command succeeds and prints nothing.
class LockSandbox : public Sandbox {
 public:
  LockSandbox() {
    // Time stamps in local time, like the log, so both can be compared directly.
    install_tool("loginctl",
                 "#!/bin/sh\n"
                 "stamp=$(date '+%Y-%m-%d %H:%M:%S.%N')\n"
                 "echo \"$stamp $*\" >> '" +
                     calls_path().string() +
                     "'\n"
                     "if [ \"$1\" = show-session ]; then\n"
                     "  if [ -e '" +
                     locked_flag().string() +
                     "' ]; then echo yes; else echo no; fi\n"
                     "fi\n"
                     "exit 0\n");
  }
  fs::path calls_path() const { return root() / "loginctl-calls.txt"; }
  fs::path locked_flag() const { return root() / "screen-locked"; }
  std::vector<ToolCall> calls() const { return read_calls(calls_path()); }
  // Both users of this call it before starting the agent, so the policy is in place from the first
  // pass without any backend.
  void write_policy(const std::string& json) const {
    write_file(config_dir() / "policy_cache.json", json);
  }
};

const std::string kGraceMessage = "Lock condition started — 30s grace period begins";
const std::string kConditionMet = "Lock condition met: in_period=True, over_limit=True";
const std::string kLocking = "Locking workstation";
const std::string kRelock = "Detected unlock attempt - re-locking";

struct SessionCase {
  std::string name;
  // Becomes XDG_SESSION_ID; an empty optional leaves the variable unset, and the agent must then
  // ask for the session "auto".
  std::optional<std::string> session_id;
  std::string queried_session;
};
void PrintTo(const SessionCase& c, std::ostream* os) {
  *os << c.name;
}

class LockEnforcement : public ::testing::TestWithParam<SessionCase> {};

// Goes through one enforcement from start to end: grace period, first lock, re-locks while
// loginctl says no, quiet watching once it says yes, and stop. The log and the fake's record are
// checked against each other. It takes more than half a minute, as the 30 s grace period is waited
// out for real.
TEST_P(LockEnforcement, LocksAfterGraceAndRelocksUntilTheLockScreenIsUp) {
  LockSandbox sandbox;
  sandbox.write_policy(R"({"dry_run": false, "is_over_limit": true})");
  auto agent = sandbox.start({}, {{"XDG_SESSION_ID", GetParam().session_id}});
  const auto log = [&] { return read_if_present(sandbox.log_path()); };
  // Reads the log anew on every call, so that eventually() can poll it.
  const auto relocks = [&] {
    return records_with(parse_log(log()), "WARNING", "Lock", kRelock).size();
  };

  ASSERT_TRUE(wait_for_file_content(sandbox.log_path(), kGraceMessage, kStartTimeout + 5s))
      << log();
  ASSERT_TRUE(wait_for_file_content(sandbox.log_path(), kLocking, 60s)) << log();

  {
    const auto records = parse_log(log());
    const auto grace = records_with(records, "INFO", "Lock", kGraceMessage);
    const auto met = records_with(records, "INFO", "Lock", kConditionMet);
    const auto locking = records_with(records, "INFO", "Lock", kLocking);
    ASSERT_EQ(grace.size(), 1u) << log();
    ASSERT_EQ(met.size(), 1u) << log();
    ASSERT_EQ(locking.size(), 1u) << log();
    // The millisecond stamps are truncated the same way, so a 30 s wait shows as >= 30.000.
    EXPECT_GE(locking[0].seconds - grace[0].seconds, 30.0) << log();
    EXPECT_LT(locking[0].seconds - grace[0].seconds, 45.0) << log();
    EXPECT_LE(met[0].seconds, locking[0].seconds);
    for (const ToolCall& call : sandbox.calls()) {
      if (is_lock_call(call)) {
        // The log cuts its stamp to milliseconds while the script records nanoseconds. Cutting
        // only makes the log line look earlier, so a call made after it cannot appear to come
        // before it: 12.3457 logs as 12.345.
        EXPECT_GE(call.seconds, locking[0].seconds) << "lock-session ran before the grace ended";
      }
    }
  }

  // No lock screen reported: every pass renews the lock.
  ASSERT_TRUE(eventually([&] { return relocks() >= 3; }, 30s)) << log();

  // The usage monitor may ask logind as well (a locked session is never a full-screen
  // application), so the queries in the record can come from two threads; only the guardian locks,
  // one pass at a time. Any query recorded after the flag was written answers "yes"; a guardian
  // pass that got its "no" before may still re-lock once.
  write_file(sandbox.locked_flag(), "");
  // Counted after the flag is written. Counted before it, calls that rightly got "no" in between
  // would be held against the agent.
  const std::size_t calls_with_flag = sandbox.calls().size();
  const std::size_t relocks_with_flag = relocks();
  const auto calls_since_flag = [&] {
    auto calls = sandbox.calls();
    // Drops the calls that were there at the count; min keeps the erase within the list should
    // fewer be read this time.
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(
                                                   std::min(calls.size(), calls_with_flag)));
    return calls;
  };
  // Still watching, just not re-locking: five more queries, however long they take.
  ASSERT_TRUE(eventually([&] { return count_calls(calls_since_flag(), is_query_call) >= 5; }, 30s));
  // The one allowed call belongs to the pass that had its "no" before the flag appeared.
  EXPECT_LE(count_calls(calls_since_flag(), is_lock_call), 1u)
      << "re-locked behind the lock screen";
  EXPECT_LE(relocks(), relocks_with_flag + 1) << log();
  EXPECT_TRUE(agent->running());

  ASSERT_TRUE(stops_cleanly_on_interrupt(*agent));

  // One lock-session for the lock itself and one per re-lock line, each re-lock right after a
  // query that did not report the lock screen.
  const auto calls = sandbox.calls();
  // The agent has stopped, so both records are final and can be compared exactly: 4 re-lock lines
  // call for 5 lock-session calls.
  EXPECT_EQ(count_calls(calls, is_lock_call), 1 + relocks());
  // The "--" ends the options, so a session id that starts with a dash would still be read as an
  // id.
  const std::vector<std::string> query = {"show-session", "-p", "LockedHint",
                                          "--value",      "--", GetParam().queried_session};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (is_query_call(calls[i])) {
      EXPECT_EQ(calls[i].arguments, query);
    } else {
      EXPECT_TRUE(is_lock_call(calls[i])) << "unexpected loginctl call " << i;
    }
    // The first entry has nothing before it to look at. For later ones the monitor's queries may
    // slip in between without harm, since they are queries too; two locks in a row are what fails.
    if (i > 0 && is_lock_call(calls[i])) {
      EXPECT_TRUE(is_query_call(calls[i - 1])) << "lock-session " << i << " not after a query";
    }
  }
  // Whether the guardian asks before its first lock cannot be told from this record, where the
  // monitor's queries may come first; LockGuardianTest checks it.
}

INSTANTIATE_TEST_SUITE_P(Sessions, LockEnforcement,
                         ::testing::Values(SessionCase{"NoSessionId", std::nullopt, "auto"},
                                           SessionCase{"SessionIdSet", "c42", "c42"}),
                         [](const auto& param_info) { return param_info.param.name; });

struct NoLockCase {
  std::string name;
  std::string policy;
};
void PrintTo(const NoLockCase& c, std::ostream* os) {
  *os << c.name;
}

class NoLock : public ::testing::TestWithParam<NoLockCase> {};

// Two ways to be spared: over the limit in a dry run, and within the limit. Five seconds are
// shorter than the 30 s grace period, so a condition wrongly taken as met would show in the Lock
// logger's grace line, well before any lock-session call.
TEST_P(NoLock, NothingAboutLocksHappens) {
  LockSandbox sandbox;
  sandbox.write_policy(GetParam().policy);
  auto agent = sandbox.start();
  ASSERT_TRUE(started(*agent, sandbox.log_path()));
  // More than two passes of the guardian.
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(agent->running());
  ASSERT_TRUE(stops_cleanly_on_interrupt(*agent));

  const std::string log = read_file(sandbox.log_path());
  // Looks for the logger's name at any level, so even an INFO line from the lock thread fails the
  // test.
  EXPECT_EQ(log.find("] Lock: "), std::string::npos) << log;
  EXPECT_EQ(count_calls(sandbox.calls(), is_lock_call), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, NoLock,
    ::testing::Values(NoLockCase{"DryRunOverLimit", R"({"dry_run": true, "is_over_limit": true})"},
                      NoLockCase{"NotOverLimit", R"({"dry_run": false, "is_over_limit": false})"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace halvenor::testing
