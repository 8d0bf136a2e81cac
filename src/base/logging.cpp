/*
 * Sends log records from all threads to one process-wide set of sinks. Each logger call takes the
 * shared state's mutex, drops records below the minimum level, then builds a record and passes it
 * to the sinks in order. Before configuration the same path writes bare messages to standard
 * error.
 */
#include "base/logging.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "base/text.h"
#include "base/time_text.h"

namespace halvenor::logging {

namespace {

struct State {
  std::mutex mutex;
  bool configured = false;
  Level minimum = Level::warning;
  std::vector<std::shared_ptr<Sink>> sinks;
};

// Built on first use, so a logger can already be used while other static objects are being
// initialised.
State& state() {
  static State instance;
  return instance;
}

}  // namespace

void write_flushed(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warning:
      return "WARNING";
    case Level::error:
      return "ERROR";
    case Level::critical:
      return "CRITICAL";
  }
  // Reached only by a value outside the enumeration.
  return "INFO";
}

std::string format_record(const Record& record) {
  std::string line = format_log_time(record.time);
  line += " [";
  line += level_name(record.level);
  line += "] ";
  line += record.logger;
  line += ": ";
  line += record.message;
  line += '\n';
  if (!record.detail.empty()) {
    line += record.detail;
    // Detail that already ends in a line break gets no second one, so no blank line follows the
    // record.
    if (line.back() != '\n') {
      line += '\n';
    }
  }
  return line;
}

void StdoutSink::write(const Record& record) {
  write_flushed(stdout, format_record(record));
}

void configure(Level minimum, std::vector<std::shared_ptr<Sink>> sinks) {
  State& s = state();
  std::lock_guard guard(s.mutex);
  s.configured = true;
  s.minimum = minimum;
  s.sinks = std::move(sinks);
}

void reset() {
  State& s = state();
  std::lock_guard guard(s.mutex);
  s.configured = false;
  s.minimum = Level::warning;
  // A sink that nobody else holds is destroyed here, with the mutex still locked.
  s.sinks.clear();
}

void Logger::log(Level level, std::string_view message, std::string_view detail) const {
  State& s = state();
  // One record at a time, so that lines from several threads never interleave.
  std::lock_guard guard(s.mutex);
  if (static_cast<int>(level) < static_cast<int>(s.minimum)) {
    return;
  }
  if (!s.configured) {
    write_flushed(stderr, std::string(message) + "\n");
    return;
  }
  const Record record{std::chrono::system_clock::now(), level, name_, std::string(message),
                      std::string(detail)};
  // The mutex is held and is not recursive, so a sink must not log through a Logger from its
  // write.
  for (const auto& sink : s.sinks) {
    sink->write(record);
  }
}

}  // namespace halvenor::logging
