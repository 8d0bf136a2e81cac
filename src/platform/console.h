#pragma once

#include <cstdio>
#include <string_view>

namespace halvenor::platform {

// Writes one line of UTF-8 text and a line end to `stream` (stdout or stderr) and flushes it. A
// Windows console shows bytes in its own code page, so there, when the stream is a console, the
// line goes to it as UTF-16 and the console shows every character; redirected to a file or a
// pipe, and on Linux, the line is written as its UTF-8 bytes.
void print_line(std::FILE* stream, std::string_view utf8_line);

}  // namespace halvenor::platform
