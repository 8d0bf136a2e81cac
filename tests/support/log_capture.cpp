/*
 * Collects log records in memory so that tests can search them. The constructor installs a sink
 * with the logging module, the sink appends under its mutex, and the queries work on a copy taken
 * under the same mutex.
 */
#include "support/log_capture.h"

namespace halvenor::testing {

class LogCapture::Sink final : public logging::Sink {
 public:
  void write(const logging::Record& record) override {
    std::lock_guard guard(mutex);
    if (records.size() < kMaxRecords) {
      records.push_back(record);
    }
  }
  // Open to LogCapture, which locks it to copy or clear the records while other threads may be
  // logging.
  mutable std::mutex mutex;
  std::vector<logging::Record> records;
};

LogCapture::LogCapture(logging::Level minimum) : sink_(std::make_shared<Sink>()) {
  logging::configure(minimum, {sink_});
}

// Runs before sink_ is released, as members are destroyed after the destructor's body.
LogCapture::~LogCapture() {
  logging::reset();
}

std::vector<logging::Record> LogCapture::records() const {
  std::lock_guard guard(sink_->mutex);
  return sink_->records;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const auto& record : records()) {
    // Appended piece by piece: GCC 12 at -O3 reports a bogus overlap (-Wrestrict) for the same
    // text built with a chain of operator+.
    std::string line = "[";
    line += logging::level_name(record.level);
    line += "] ";
    line += record.logger;
    line += ": ";
    line += record.message;
    out.push_back(std::move(line));
  }
  return out;
}

int LogCapture::count(const std::string& message) const {
  int n = 0;
  for (const auto& record : records()) {
    n += record.message == message ? 1 : 0;
  }
  return n;
}

// Searches the formatted lines, so a fragment can also match the level or the logger name, where
// count() compares the whole message alone.
bool LogCapture::contains(const std::string& fragment) const {
  for (const auto& line : lines()) {
    if (line.find(fragment) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Also makes room again once the limit was reached.
void LogCapture::clear() {
  std::lock_guard guard(sink_->mutex);
  sink_->records.clear();
}

}  // namespace halvenor::testing
