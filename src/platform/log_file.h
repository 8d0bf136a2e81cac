#pragma once

#include <cstdio>
#include <filesystem>

#include "base/logging.h"

namespace halvenor::logging {

// Appends formatted lines to a file (UTF-8), flushed after every record, with the platform's
// line end.
class FileSink final : public Sink {
 public:
  // Throws std::runtime_error when the file cannot be opened.
  explicit FileSink(const std::filesystem::path& path);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  void write(const Record& record) override;

 private:
  std::FILE* file_;
};

}  // namespace halvenor::logging
