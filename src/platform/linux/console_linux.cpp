/*
 * Joins text and newline in one buffer, so a single `fwrite` passes both before the flush.
 */
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace halvenor::platform {

void print_line(std::FILE* stream, std::string_view utf8_line) {
  std::string line(utf8_line);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace halvenor::platform
