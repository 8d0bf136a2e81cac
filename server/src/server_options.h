#pragma once

// The server's command line.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace halvenor::server {

struct ServerOptions {
  std::filesystem::path data;  // SQLite's file, and anything else the server keeps
  std::string host;            // as given: a name, an IPv4 address, or an IPv6 one without brackets
  int port = 0;                // 0: any free port (printed once listening)
  std::optional<std::string> database;  // a PostgreSQL connection string; SQLite without one
  std::optional<std::filesystem::path> tls_certificate;
  std::optional<std::filesystem::path> tls_key;
  std::optional<std::filesystem::path> releases;
  bool help = false;
};

// The arguments after the program's name. A failure names what is wrong.
Result<ServerOptions> parse_server_options(const std::vector<std::string>& arguments);

std::string server_usage();

}  // namespace halvenor::server
