// What the process tests share: a private world per test for the built agent, and readers for
// its log.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_wait.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace halvenor::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the suite also runs under sanitizers on busy machines.
inline constexpr auto kStartTimeout = 20s;
inline constexpr auto kExitTimeout = 20s;

inline const fs::path kAgentPath = HALVENOR_AGENT_PATH;

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The text up to its last line end. A file read while the agent or a fake tool appends to it may
// end in the middle of a line; that line is left for a later read.
inline std::string complete_lines(const std::string& text) {
  return text.substr(0, text.rfind('\n') + 1);
}

inline bool has_line(const std::string& text, const std::string& wanted) {
  for (const std::string& line : lines_of(text)) {
    if (line == wanted) {
      return true;
    }
  }
  return false;
}

// Polls every 50 ms until `condition` holds or `timeout` passes: the conditions here read and
// parse whole log files, which is too much to do every few milliseconds beside a running agent.
template <typename Condition>
inline bool eventually(Condition condition, std::chrono::milliseconds timeout) {
  return wait_until(condition, timeout, 50ms);
}

// Seconds since 1970 for a local date and time read as if it were UTC. Differences between two
// such values are real durations as long as no daylight-saving switch falls between them.
inline double civil_seconds(int year, unsigned month, unsigned day, int hour, int minute,
                            double second) {
  const std::chrono::sys_days date =
      std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day};
  return static_cast<double>(date.time_since_epoch().count()) * 86400.0 + hour * 3600.0 +
         minute * 60.0 + second;
}

struct LogLine {
  double seconds = 0;
  std::string level;
  std::string logger;
  std::string message;
};

// One line of the agent's log, "YYYY-MM-DD HH:MM:SS,mmm [LEVEL] Logger: message".
inline std::optional<LogLine> parse_log_line(const std::string& line) {
  static const std::regex pattern(
      R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}),(\d{3}) \[([A-Z]+)\] ([^ :]+): (.*)$)");
  std::smatch match;
  if (!std::regex_match(line, match, pattern)) {
    return std::nullopt;
  }
  LogLine parsed;
  parsed.seconds =
      civil_seconds(std::stoi(match[1]), static_cast<unsigned>(std::stoi(match[2])),
                    static_cast<unsigned>(std::stoi(match[3])), std::stoi(match[4]),
                    std::stoi(match[5]), std::stoi(match[6]) + std::stoi(match[7]) / 1000.0);
  parsed.level = match[8];
  parsed.logger = match[9];
  parsed.message = match[10];
  return parsed;
}

// Every complete line must be a well-formed record; a malformed one fails the test.
inline std::vector<LogLine> parse_log(const std::string& text) {
  std::vector<LogLine> records;
  for (const std::string& line : lines_of(complete_lines(text))) {
    auto parsed = parse_log_line(line);
    EXPECT_TRUE(parsed.has_value()) << "malformed log line: " << line;
    if (parsed) {
      records.push_back(*parsed);
    }
  }
  return records;
}

inline std::vector<LogLine> records_with(const std::vector<LogLine>& records,
                                         const std::string& level, const std::string& logger,
                                         const std::string& message) {
  std::vector<LogLine> found;
  for (const LogLine& record : records) {
    if (record.level == level && record.logger == logger && record.message == message) {
      found.push_back(record);
    }
  }
  return found;
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

inline const std::string kStarting = "[INFO] Agent: Halvenor Agent starting...";
inline const std::string kLockThread = "[INFO] Agent: Thread 'lock' started";
inline const std::string kStopping = "[INFO] Agent: Agent stopping...";
inline const std::string kStopped = "[INFO] Agent: Agent stopped.";
inline const std::string kAnotherInstance =
    "[ERROR] Agent: Another instance is already running. Exiting.";

// One private world per test: its own home, config, runtime folder (so the single-instance
// marker of one test never meets another test's agent) and a bin folder for fake tools.
class Sandbox {
 public:
  Sandbox() {
    fs::create_directories(home());
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(bin_dir());
  }

  const fs::path& root() const { return tmp_.path(); }
  fs::path home() const { return tmp_ / "home"; }
  fs::path runtime_dir() const { return tmp_ / "run"; }
  fs::path bin_dir() const { return tmp_ / "bin"; }
  fs::path config_dir() const { return tmp_ / "config"; }
  fs::path log_path() const { return log_path_in(config_dir()); }
  static fs::path log_path_in(const fs::path& config) { return config / "logs" / "agent.log"; }

  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env = {
        {"HALVENOR_CONFIG_DIR", config_dir().string()},
        {"HOME", home().string()},
        {"XDG_RUNTIME_DIR", runtime_dir().string()},
        {"XDG_DATA_HOME", (tmp_ / "data").string()},
        {"PATH", bin_dir().string() + ":/usr/bin:/bin"},
        {"LANG", "C.UTF-8"},
    };
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        env[name] = value;
      }
    }
    return env;
  }

  // `changes` sets variables, or removes them where the value is empty-optional.
  std::unique_ptr<ChildProcess> start(
      const std::vector<std::string>& arguments = {},
      const std::map<std::string, std::optional<std::string>>& changes = {}) {
    auto env = environment();
    for (const auto& [name, value] : changes) {
      if (value) {
        env[name] = *value;
      } else {
        env.erase(name);
      }
    }
    const fs::path output = tmp_ / ("output-" + std::to_string(++starts_));
    return std::make_unique<ChildProcess>(kAgentPath, arguments, env, output);
  }

  // A script in the private bin folder, found first on the agent's PATH.
  void install_tool(const std::string& name, const std::string& script) const {
    write_file(bin_dir() / name, script);
    fs::permissions(bin_dir() / name, fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
  }

 private:
  TempDir tmp_;
  int starts_ = 0;
};

// The agent is up once its lock thread runs; anything that needed the instance marker is past.
// `starts` counts this one and any earlier start that wrote to the same log.
inline ::testing::AssertionResult started(ChildProcess& agent, const fs::path& log,
                                          std::size_t starts = 1) {
  if (!eventually([&] { return count_of(read_if_present(log), kLockThread) >= starts; },
                  kStartTimeout)) {
    return ::testing::AssertionFailure()
           << "no lock thread after " << kStartTimeout.count() << " s; log:\n"
           << read_if_present(log) << "\nstderr:\n"
           << read_if_present(agent.stderr_path());
  }
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult stops_cleanly_on_interrupt(ChildProcess& agent) {
  agent.interrupt();
  const auto code = agent.wait_for_exit(kExitTimeout);
  if (!code) {
    return ::testing::AssertionFailure()
           << "still running " << kExitTimeout.count() << " s after SIGINT";
  }
  if (*code != 0) {
    return ::testing::AssertionFailure() << "exit code " << *code << " after SIGINT; stderr:\n"
                                         << read_if_present(agent.stderr_path());
  }
  return ::testing::AssertionSuccess();
}

}  // namespace halvenor::testing
