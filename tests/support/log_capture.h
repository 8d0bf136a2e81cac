#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging.h"

namespace halvenor::testing {

// Routes every log record of the process into memory for the life of the object. It keeps the
// first kMaxRecords of them: far more than a test reads, and a bound on what a loop that never
// ends can fill before its test's limit ends it.
class LogCapture {
 public:
  static constexpr std::size_t kMaxRecords = 100'000;

  explicit LogCapture(logging::Level minimum = logging::Level::debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<logging::Record> records() const;
  // "[LEVEL] Logger: message" for each record, in order.
  std::vector<std::string> lines() const;
  // How many records have exactly this message.
  int count(const std::string& message) const;
  bool contains(const std::string& fragment) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace halvenor::testing
