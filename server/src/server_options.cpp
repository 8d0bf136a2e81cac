/*
 * Turns the server's arguments into a ServerOptions, or into a failure that names the option at
 * fault. One pass from left to right stores each value as it is met. Rules that span several
 * options are checked after the pass, so the options may come in any order. Paths and the database
 * string are stored as given, without being opened or tried.
 */
#include "server_options.h"

#include <charconv>

namespace halvenor::server {

namespace {

// "HOST:PORT" or "[IPV6]:PORT".
bool parse_listen(const std::string& text, ServerOptions& options) {
  std::string host;
  std::string port;
  // Brackets mark where an IPv6 address ends: "[::1]:8080" has "]:" at index 4, which gives the
  // host "::1" and the port "8080".
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("]:");
    if (close == std::string::npos) {
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    // A second colon without brackets is refused: "::1:8080" does not tell the address from the
    // port.
    if (colon == std::string::npos || text.find(':') != colon) {
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  int number = -1;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The end check refuses trailing text such as "80x", and the error check refuses numbers too
  // large for an int. `options` is untouched until everything has passed.
  if (host.empty() || port.empty() || error != std::errc() || end != port.data() + port.size() ||
      number < 0 || number > 65535) {
    return false;
  }
  options.host = host;
  options.port = number;
  return true;
}

}  // namespace

std::string server_usage() {
  return "usage: halvenor-server --data DIR --listen HOST:PORT [--database URL]\n"
         "                       [--tls-cert FILE --tls-key FILE] [--releases DIR]\n"
         "  --data DIR          folder for the server's own files (its SQLite database)\n"
         "  --listen HOST:PORT  address to serve on, for example 127.0.0.1:8080 (port 0: any)\n"
         "  --database URL      a PostgreSQL connection string; without it SQLite in DIR\n"
         "  --tls-cert FILE     certificate chain (PEM) for HTTPS, with --tls-key\n"
         "  --tls-key FILE      its private key (PEM)\n"
         "  --releases DIR      installers, signatures and latest.json, served at\n"
         "                      /releases/halvenor-agent/\n"
         "The administrator password is set at the first start: HALVENOR_ADMIN_PASSWORD when it\n"
         "is set, else a new one printed once.\n";
}

Result<ServerOptions> parse_server_options(const std::vector<std::string>& arguments) {
  using Failure = Result<ServerOptions>;
  ServerOptions options;
  bool data_given = false;
  bool listen_given = false;
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    std::string name = arguments[at];
    std::optional<std::string> value;
    // Split at the first "=" only, so a value may hold more of them: "--database=host=db" gives
    // "host=db".
    if (const std::size_t equals = name.find('=');
        name.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    // Reading goes on after this, so a later bad option still fails.
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    const bool known = name == "--data" || name == "--listen" || name == "--database" ||
                       name == "--tls-cert" || name == "--tls-key" || name == "--releases";
    if (!known) {
      return Failure::failure("unknown option " + name);
    }
    if (!value) {
      if (at + 1 >= arguments.size()) {
        return Failure::failure(name + " needs a value");
      }
      // Moving `at` on keeps the value from being read again as an option.
      value = arguments[++at];
    }
    if (value->empty()) {
      return Failure::failure(name + " needs a value");
    }
    // An option given twice keeps its last value.
    if (name == "--data") {
      options.data = *value;
      data_given = true;
    } else if (name == "--listen") {
      if (!parse_listen(*value, options)) {
        return Failure::failure("--listen needs HOST:PORT, not " + *value);
      }
      listen_given = true;
    } else if (name == "--database") {
      options.database = *value;
    } else if (name == "--tls-cert") {
      options.tls_certificate = *value;
    } else if (name == "--tls-key") {
      options.tls_key = *value;
    } else {
      // Only --releases is left here; a name added to `known` needs its own branch above.
      options.releases = *value;
    }
  }
  // Comes before the checks for required options, so that --help works alone.
  if (options.help) {
    return Result<ServerOptions>::success(std::move(options));
  }
  if (!data_given) {
    return Failure::failure("--data is missing");
  }
  if (!listen_given) {
    return Failure::failure("--listen is missing");
  }
  if (options.tls_certificate.has_value() != options.tls_key.has_value()) {
    return Failure::failure("--tls-cert and --tls-key go together");
  }
  return Result<ServerOptions>::success(std::move(options));
}

}  // namespace halvenor::server
