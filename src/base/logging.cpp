#include "base/logging.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "base/text.h"
#include "base/time_text.h"
#include "platform/files.h"

namespace halvenor::logging {

namespace {

struct State {
  std::mutex mutex;
  bool configured = false;
  Level minimum = Level::warning;
  std::vector<std::shared_ptr<Sink>> sinks;
};

State& state() {
  static State instance;
  return instance;
}

// Lines are built with "\n". Log files are opened as bytes and get the platform's line end
// written out; standard output and standard error are text streams, where the C runtime already
// turns "\n" into the platform's line end (converting here too would give "\r\r\n" on Windows).
std::string with_platform_line_ends(const std::string& text) {
  const std::string_view end = platform::line_end();
  if (end == "\n") {
    return text;
  }
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += end;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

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
    if (line.back() != '\n') {
      line += '\n';
    }
  }
  return line;
}

FileSink::FileSink(const std::filesystem::path& path) {
  file_ = platform::open_for_append(path);
  if (file_ == nullptr) {
    throw std::runtime_error("cannot open log file " + path_to_utf8(path));
  }
}

FileSink::~FileSink() {
  std::fclose(file_);
}

void FileSink::write(const Record& record) {
  write_all(file_, with_platform_line_ends(format_record(record)));
}

void StdoutSink::write(const Record& record) {
  write_all(stdout, format_record(record));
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
    write_all(stderr, std::string(message) + "\n");
    return;
  }
  const Record record{std::chrono::system_clock::now(), level, name_, std::string(message),
                      std::string(detail)};
  for (const auto& sink : s.sinks) {
    sink->write(record);
  }
}

}  // namespace halvenor::logging
