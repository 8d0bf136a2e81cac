/*
 * Checks the layout of log records, the filtering by level, and the file sink under several
 * threads. Loggers are light objects that carry a name, while the level and the sinks are shared
 * by the whole process through configure() and reset(). A test that depends on that shared state
 * therefore sets it up itself and must not rely on what ran before.
 */
#include "base/logging.h"

#include <gtest/gtest.h>

#include <regex>
#include <string_view>
#include <thread>

#include "platform/log_file.h"
#include "support/bounded_wait.h"
#include "support/line_end.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvenor {
namespace {

using logging::Level;
using testing::LogCapture;

// regex_match has to cover the whole line, so with an empty detail nothing may follow the line end
// after the message.
TEST(LoggingTest, RecordLayoutIsTimeLevelLoggerMessage) {
  const logging::Record record{std::chrono::system_clock::now(), Level::info, "Agent",
                               "Halvenor Agent starting...", ""};
  const std::string line = logging::format_record(record);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[INFO\] Agent: )"
                       R"(Halvenor Agent starting\.\.\.\n)")))
      << line;
}

// The detail starts on a line of its own and gets its own line end, so the next record starts on a
// fresh line.
TEST(LoggingTest, DetailLinesFollowTheRecord) {
  const logging::Record record{std::chrono::system_clock::now(), Level::critical, "Agent",
                               "Fatal error: boom", "Failure: std::runtime_error: boom"};
  const std::string line = logging::format_record(record);
  EXPECT_NE(line.find("[CRITICAL] Agent: Fatal error: boom\nFailure: std::runtime_error: boom\n"),
            std::string::npos)
      << line;
}

// reset() comes first so that sinks from an earlier test cannot take the records. Bare text means
// that neither time, level nor logger name is written.
TEST(LoggingTest, BeforeSetUpOnlyWarningsAndAboveReachStandardErrorAsBareText) {
  logging::reset();
  const logging::Logger logger("Config");
  ::testing::internal::CaptureStderr();
  logger.info("Local configuration loaded");
  logger.debug("details");
  logger.warning("Failed to load config file: broken");
  logger.error("worse");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to load config file: broken\nworse\n");
}

TEST(LoggingTest, MinimumLevelFilters) {
  LogCapture capture(Level::info);
  const logging::Logger logger("Lock");
  logger.debug("hidden");
  logger.info("shown");
  logger.warning("also shown");
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"[INFO] Lock: shown", "[WARNING] Lock: also shown"}));
}

// The file already holds text, which shows that the sink appends. Threads may interleave in any
// order, so only the layout and number of lines are checked.
TEST(LoggingTest, FileSinkAppendsWholeLinesFromManyThreads) {
  testing::TempDir dir;
  const auto path = dir / "agent.log";
  testing::write_file(path, "earlier line\n");
  logging::configure(Level::debug, {std::make_shared<logging::FileSink>(path)});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const logging::Logger logger("T" + std::to_string(t));
      for (int i = 0; i < 50; ++i) {
        logger.info("message " + std::to_string(i));
      }
    });
  }
  // All threads must have finished before logging is reset and the file is read, or records could
  // still be missing from the count.
  testing::join_within(threads, "the logging threads");
  logging::reset();
  const std::string content = testing::read_file(path);
  ASSERT_TRUE(content.starts_with("earlier line\n"));
  // Every record is one whole line, ended by the platform's line end (CR LF on Windows).
  std::string_view rest = std::string_view(content).substr(13);
  int count = 0;
  const std::regex layout(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[INFO\] T\d: message \d+)");
  while (!rest.empty()) {
    // A record torn by another thread would leave a piece between two line ends that fails the
    // layout.
    const std::size_t end = rest.find(testing::kLineEnd);
    ASSERT_NE(end, std::string_view::npos) << "unended last line: " << rest;
    const std::string line(rest.substr(0, end));
    EXPECT_TRUE(std::regex_match(line, layout)) << line;
    rest.remove_prefix(end + testing::kLineEnd.size());
    ++count;
  }
  // Four threads write 50 records each.
  EXPECT_EQ(count, 200);
}

// The folder "missing" does not exist and is not created by the sink. The failure comes from the
// constructor, not from the first record written.
TEST(LoggingTest, FileSinkThatCannotOpenThrows) {
  testing::TempDir dir;
  EXPECT_THROW(logging::FileSink(dir / "missing" / "agent.log"), std::runtime_error);
}

}  // namespace
}  // namespace halvenor
