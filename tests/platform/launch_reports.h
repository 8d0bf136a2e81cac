// Copies of tests/platform/helpers/launch_child.cpp started by the launcher, and what they report
// about their own start. A copy waits for a "release" file beside it before it reports, so that
// a test can tell that the launcher did not wait for it.
//
// A report is lines of "{key} {value}": "argument {hex}" for each argument in order, "pid",
// "released yes|no", "folder {hex}" (the working folder), and what each system adds: on Linux
// "parent", "session", "group", "descriptor {number} {hex of its target}" for each open
// descriptor, "blocked" and "ignored" (the signal masks of /proc/self/status, in hexadecimal);
// on Windows "in_job yes|no|unknown", "console_window yes|no" and "elevated yes|no|unknown".
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/helpers/hex_text.h"
#include "platform/this_system.h"
#include "support/bounded_wait.h"
#include "support/temp_dir.h"

namespace halvenor::testing {

struct LaunchReport {
  std::vector<std::string> arguments;
  std::multimap<std::string, std::string> facts;

  // The first value of `key`, "" when the report has none.
  std::string fact(const std::string& key) const {
    const auto found = facts.find(key);
    return found == facts.end() ? std::string() : found->second;
  }
  std::vector<std::string> all(const std::string& key) const {
    std::vector<std::string> values;
    for (auto [at, end] = facts.equal_range(key); at != end; ++at) {
      values.push_back(at->second);
    }
    return values;
  }
};

// A copy of the launch child in `folder`, its file called `stem` (".exe" added on Windows).
inline std::filesystem::path copy_launch_child(const std::filesystem::path& folder,
                                               const std::string& stem = "launch child") {
  const std::filesystem::path copy = folder / program_file_name(stem);
  std::filesystem::copy_file(launch_child_program(), copy);
  return copy;
}

inline void release_launch_children(const std::filesystem::path& folder) {
  write_file(folder / "release", "");
}

inline std::vector<std::filesystem::path> launch_report_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("report-") && name.ends_with(".txt")) {
      files.push_back(entry.path());
    }
  }
  return files;
}

inline LaunchReport read_launch_report(const std::filesystem::path& file) {
  LaunchReport report;
  std::ifstream lines(file);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "argument") {
      report.arguments.push_back(bytes_of_hex(value));
    } else {
      report.facts.emplace(key, value);
    }
  }
  return report;
}

// The reports of `count` copies started from `folder`, once they are all there; a failure of
// the running test (and fewer reports) when they do not come within the wait limit.
inline std::vector<LaunchReport> wait_for_launch_reports(const std::filesystem::path& folder,
                                                         std::size_t count = 1) {
  const bool arrived = wait_until([&] { return launch_report_files(folder).size() >= count; });
  EXPECT_TRUE(arrived) << "expected " << count << " report(s) in " << folder;
  std::vector<LaunchReport> reports;
  for (const auto& file : launch_report_files(folder)) {
    reports.push_back(read_launch_report(file));
  }
  return reports;
}

}  // namespace halvenor::testing
