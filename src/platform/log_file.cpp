#include "platform/log_file.h"

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/text.h"
#include "platform/files.h"

namespace halvenor::logging {

namespace {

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

}  // namespace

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
  write_flushed(file_, with_platform_line_ends(format_record(record)));
}

}  // namespace halvenor::logging
