// Stands in for a program that the hand-off starts (the script host, an installer): writes the
// arguments it was given, one per line, to "{its own path}.args" and ends. The file is written
// whole under another name and then renamed, so that a test never reads half of it.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/environment.h"

int main(int argc, char** argv) {
  using namespace halvenor;
  const std::vector<std::string> arguments = platform::program_arguments(argc, argv);
  std::string text;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    text += arguments[i] + "\n";
  }
  const std::filesystem::path own = platform::executable_path();
  std::filesystem::path record = own;
  record += ".args";
  std::filesystem::path part = own;
  part += ".args.part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      return 1;
    }
  }
  std::error_code error;
  std::filesystem::rename(part, record, error);
  return error ? 1 : 0;
}
