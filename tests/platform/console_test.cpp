// A line printed to a stream that is not a console (a file, a pipe: output redirected) is its
// UTF-8 bytes and a line end, whatever the system.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/console.h"

namespace halvenor::platform {
namespace {

std::string printed_bytes(const std::string& line) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) {
    ADD_FAILURE() << "no temporary file";
    return "";
  }
  print_line(file, line);
  std::rewind(file);
  std::string bytes;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
    bytes.push_back(static_cast<char>(c));
  }
  std::fclose(file);
  return bytes;
}

TEST(Console, ARedirectedLineIsItsUtf8BytesAndALineEnd) {
  for (const std::string& line :
       {std::string("配置文件路径: C:\\Users\\小明\\.halvenor\\config.json"), std::string(""),
        std::string("😀 and [exit] $x {")}) {
    EXPECT_EQ(printed_bytes(line), line + "\n") << line;
  }
}

}  // namespace
}  // namespace halvenor::platform
