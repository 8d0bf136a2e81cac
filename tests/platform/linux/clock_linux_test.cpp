// What only the Linux clock has: local time from the TZ rules, and monotonic seconds that count
// a sleep the kernel reports through a time namespace. The source of the monotonic seconds
// itself is checked in ../clock_test.cpp.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/linux/linux_platform.h"

namespace halvenor::platform {
namespace {

TEST(ClockLinuxTest, LocalCalendarTimeFollowsTheTimeZone) {
  std::optional<std::string> old_tz;
  if (const char* tz = std::getenv("TZ")) {
    old_tz = tz;
  }
  struct Case {
    const char* tz;
    int year, month, day, hour, minute, second, weekday;
  };
  const Case cases[] = {
      {"UTC0", 2023, 11, 14, 22, 13, 20, 2},
      {"XYZ-2", 2023, 11, 15, 0, 13, 20, 3},
      {"ABC+5:30", 2023, 11, 14, 16, 43, 20, 2},
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    std::tm local = local_calendar_time(1700000000);
    EXPECT_EQ(local.tm_year + 1900, c.year) << c.tz;
    EXPECT_EQ(local.tm_mon + 1, c.month) << c.tz;
    EXPECT_EQ(local.tm_mday, c.day) << c.tz;
    EXPECT_EQ(local.tm_hour, c.hour) << c.tz;
    EXPECT_EQ(local.tm_min, c.minute) << c.tz;
    EXPECT_EQ(local.tm_sec, c.second) << c.tz;
    EXPECT_EQ(local.tm_wday, c.weekday) << c.tz;
  }
  if (old_tz) {
    ::setenv("TZ", old_tz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(ClockLinuxTest, MonotonicSecondsGoOnCountingWhileTheMachineSleeps) {
  // A time namespace whose boot clock runs a day ahead of its monotonic clock looks, from the
  // inside, like a machine that slept through a day: the agent's clock must count that day.
  LinuxProcessRunner runner;
  const std::vector<std::string> namespaced = {"--time", "--boottime", "86400", "--fork",
                                               HALVENOR_CLOCK_PROBE_PATH};
  std::vector<std::string> unprivileged = {"--user", "--map-root-user"};
  unprivileged.insert(unprivileged.end(), namespaced.begin(), namespaced.end());
  Result<ProcessOutput> probe = runner.run("unshare", namespaced, 10);
  if (!probe.ok() || probe.value().exit_code != 0) {
    probe = runner.run("unshare", unprivileged, 10);
  }
  if (!probe.ok() || probe.value().exit_code != 0) {
    GTEST_SKIP() << "no time namespace on this machine: "
                 << (probe.ok() ? probe.value().standard_output : probe.error());
  }
  double agent = 0;
  double monotonic = 0;
  ASSERT_EQ(std::sscanf(probe.value().standard_output.c_str(), "%lf %lf", &agent, &monotonic), 2)
      << probe.value().standard_output;
  EXPECT_NEAR(agent - monotonic, 86400.0, 60.0) << probe.value().standard_output;
}

}  // namespace
}  // namespace halvenor::platform
