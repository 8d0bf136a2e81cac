// halvenor-release: the release key pair, installer signatures and the release server's
// manifest. It runs on the machine that publishes releases; see release_commands.h.

#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "release_commands.h"

namespace {

// Turns the command line into one call of a release command and its result into an exit status.
// Control goes from main to run, which picks the command by the first argument and checks the rest
// before calling into halvenor::release. Malformed arguments end in usage_error with status 2,
// while a command that was started and failed gives 1, so a calling script can tell the two apart.
constexpr char USAGE[] =
    "Usage:\n"
    "  halvenor-release keygen DIR               a new release key pair: DIR/release.key (secret)\n"
    "                                            and DIR/release.pub\n"
    "  halvenor-release sign --key KEYFILE FILE  FILE's signature, written to FILE.sig\n"
    "  halvenor-release manifest DIR             DIR/latest.json for the newest installer in DIR\n";

int usage_error(const std::string& why) {
  std::cerr << "halvenor-release: " << why << "\n" << USAGE;
  return 2;
}

struct SignArguments {
  std::string key_file;
  std::string file;
};

// "--key KEYFILE" and one FILE, in either order.
std::optional<SignArguments> sign_arguments(const std::vector<std::string>& rest,
                                            std::string& why) {
  std::optional<std::string> key_file;
  std::optional<std::string> file;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--key") {
      // The order of the tests matters: the end check comes before rest[i + 1] is read, so a
      // trailing "--key" is reported instead of reading past the vector.
      if (key_file || i + 1 == rest.size() || rest[i + 1].empty()) {
        why = key_file ? "--key is given twice" : "--key needs a key file";
        return std::nullopt;
      }
      // The increment consumes the value, so it is never tested as an option or as FILE. With
      // "--key k f", i goes from 0 to 1 here, and the loop then reads f at 2.
      key_file = rest[++i];
    } else if (rest[i].starts_with("-")) {
      why = "unknown option " + halvenor::quoted_literal(rest[i]);
      return std::nullopt;
    } else if (file || rest[i].empty()) {
      why = "sign takes one file";
      return std::nullopt;
    } else {
      file = rest[i];
    }
  }
  if (!key_file || !file) {
    why = key_file ? "sign needs the file to sign" : "sign needs --key KEYFILE";
    return std::nullopt;
  }
  return SignArguments{*key_file, *file};
}

int run(const std::vector<std::string>& arguments) {
  namespace release = halvenor::release;
  if (arguments.empty()) {
    return usage_error("no command");
  }
  const std::string& command = arguments[0];
  const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << USAGE;
    return 0;
  }

  // Empty only until a command has run: each branch below either fills it or returns, which is
  // what makes the unchecked dereference after them valid.
  std::optional<halvenor::Result<void>> outcome;
  if (command == "keygen" || command == "manifest") {
    // Refusing a leading "-" keeps "keygen --help" from creating a folder of that name; such a
    // folder can still be given as "./--help".
    if (rest.size() != 1 || rest[0].empty() || rest[0].starts_with("-")) {
      return usage_error(command + " takes one folder");
    }
    const auto folder = halvenor::path_from_utf8(rest[0]);
    outcome = command == "keygen" ? release::keygen(folder, std::cout)
                                  : release::manifest(folder, std::cout, std::cerr);
  } else if (command == "sign") {
    std::string why;
    const std::optional<SignArguments> sign = sign_arguments(rest, why);
    if (!sign) {
      return usage_error(why);
    }
    outcome = release::sign(halvenor::path_from_utf8(sign->key_file),
                            halvenor::path_from_utf8(sign->file), std::cout);
  } else {
    return usage_error("unknown command " + halvenor::quoted_literal(command));
  }

  if (!outcome->ok()) {
    std::cerr << "halvenor-release: " << outcome->error() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    std::cerr << "halvenor-release: " << error.what() << "\n";
    return 1;
  }
}
