#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_text.h"

namespace halvenor::logging {

enum class Level { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

std::string_view level_name(Level level);

struct Record {
  UtcTime time;
  Level level = Level::info;
  std::string logger;
  std::string message;
  std::string detail;  // further lines attached to the record (for example what failed where)
};

// "2025-03-01 10:04:05,123 [INFO] Agent: Halvenor Agent starting..." plus the detail lines, each
// line ended by "\n".
std::string format_record(const Record& record);

// Writes the whole text to the stream and flushes it, so that a record is out before the call
// returns (every sink writes this way).
void write_flushed(std::FILE* stream, std::string_view text);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// The log file's sink (FileSink) opens files the platform's way and lives in the platform layer.

// Formatted lines on standard output, flushed after every record.
class StdoutSink final : public Sink {
 public:
  void write(const Record& record) override;
};

// Until this is called, records of level WARNING and above go to standard error as the bare
// message and the rest is dropped.
void configure(Level minimum, std::vector<std::shared_ptr<Sink>> sinks);
// Back to the state before `configure`.
void reset();

// A named source of log lines; all loggers write through the process-wide configuration.
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void log(Level level, std::string_view message, std::string_view detail = {}) const;
  void debug(std::string_view message) const { log(Level::debug, message); }
  void info(std::string_view message) const { log(Level::info, message); }
  void warning(std::string_view message) const { log(Level::warning, message); }
  void error(std::string_view message) const { log(Level::error, message); }
  void critical(std::string_view message, std::string_view detail = {}) const {
    log(Level::critical, message, detail);
  }

 private:
  std::string name_;
};

}  // namespace halvenor::logging
