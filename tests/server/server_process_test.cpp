// halvenor-server as a program: its command line, the address it prints once ready, the
// administrator password of the first start, and a clean stop on SIGINT and SIGTERM.

#include <signal.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/server_fixture.h"
#include "server/server_process.h"
#include "support/child_process.h"

namespace halvenor::testing {
namespace {

using namespace std::chrono_literals;

TEST(ServerProgram, PrintsItsAddressAndTheFirstStartsPasswordOnceAndStopsCleanly) {
  TempDir dir;
  std::string password;
  {
    ServerProcess server(dir / "data", dir / "first");
    ASSERT_NE(server.port(), 0) << server.output();
    std::smatch found;
    const std::string output = server.output();
    ASSERT_TRUE(std::regex_search(
        output, found, std::regex(R"(Administrator password \(shown once, keep it\): (\S+))")))
        << output;
    password = found[1];
    EXPECT_EQ(password.size(), 16U);
    Client client(server.port());
    EXPECT_EQ(client.sign_in(password).status, 200);
    EXPECT_EQ(client.sign_in("wrong").status, 401);
    // SIGTERM, as a service manager stops it.
    ASSERT_EQ(::kill(server.child().pid(), SIGTERM), 0);
    EXPECT_EQ(server.child().wait_for_exit(kWait), 0) << read_file(server.child().stderr_path());
    EXPECT_NE(server.output().find("Stopping on SIGTERM"), std::string::npos);
    EXPECT_NE(server.output().find("Server stopped"), std::string::npos);
  }
  // The second start keeps the password and says nothing of it; Ctrl+C stops it too.
  ServerProcess again(dir / "data", dir / "second");
  EXPECT_EQ(again.output().find("Administrator password"), std::string::npos) << again.output();
  EXPECT_EQ(again.output().find(password), std::string::npos);
  EXPECT_EQ(Client(again.port()).sign_in(password).status, 200);
  again.child().interrupt();
  EXPECT_EQ(again.child().wait_for_exit(kWait), 0);
  EXPECT_EQ(read_file(again.child().stdout_path()).find(password), std::string::npos);
}

TEST(ServerProgram, ThePasswordCanComeFromTheEnvironmentAndIsNeverPrinted) {
  TempDir dir;
  ServerProcess server(dir / "data", dir / "out",
                       {{"HALVENOR_ADMIN_PASSWORD", "Eine Kleine Nachtmusik"}});
  EXPECT_NE(server.output().find("Administrator password: as set in HALVENOR_ADMIN_PASSWORD"),
            std::string::npos)
      << server.output();
  EXPECT_EQ(server.output().find("Nachtmusik"), std::string::npos);
  EXPECT_EQ(Client(server.port()).sign_in("Eine Kleine Nachtmusik").status, 200);
  server.child().interrupt();
  EXPECT_EQ(server.child().wait_for_exit(kWait), 0);
}

TEST(ServerProgram, ABadCommandLineGetsTheUsageAndExitCode2) {
  struct Case {
    std::vector<std::string> arguments;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{}, "--data is missing"},
      {{"--data", "/tmp/x"}, "--listen is missing"},
      {{"--data", "/tmp/x", "--listen", "8080"}, "--listen needs HOST:PORT, not 8080"},
      {{"--data", "/tmp/x", "--listen", "127.0.0.1:99999"}, "--listen needs HOST:PORT"},
      {{"--data", "/tmp/x", "--listen", "127.0.0.1:80", "--tls-cert", "c.pem"},
       "--tls-cert and --tls-key go together"},
      {{"--data", "/tmp/x", "--listen", "127.0.0.1:80", "--port", "1"}, "unknown option --port"},
      {{"--data"}, "--data needs a value"},
      {{"--data=", "--listen", "127.0.0.1:80"}, "--data needs a value"},
  };
  TempDir dir;
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ChildProcess child(HALVENOR_SERVER_PATH, c.arguments, server_environment(),
                       dir / std::to_string(++run));
    EXPECT_EQ(child.wait_for_exit(kWait), 2);
    const std::string error = read_file(child.stderr_path());
    EXPECT_NE(error.find("halvenor-server: " + c.reason), std::string::npos) << error;
    EXPECT_NE(error.find("usage: halvenor-server --data DIR --listen HOST:PORT"),
              std::string::npos);
  }
  ChildProcess help(HALVENOR_SERVER_PATH, {"--help"}, server_environment(), dir / "help");
  EXPECT_EQ(help.wait_for_exit(kWait), 0);
  EXPECT_NE(read_file(help.stdout_path()).find("usage:"), std::string::npos);
}

TEST(ServerProgram, AnAddressInUseIsAFailureThatSaysSo) {
  TempDir dir;
  ServerProcess first(dir / "data", dir / "first");
  ASSERT_NE(first.port(), 0);
  ChildProcess second(
      HALVENOR_SERVER_PATH,
      {"--data", (dir / "data2").string(), "--listen", "127.0.0.1:" + std::to_string(first.port())},
      server_environment(), dir / "second");
  EXPECT_EQ(second.wait_for_exit(kWait), 1);
  EXPECT_NE(read_file(second.stderr_path()).find("cannot listen on 127.0.0.1:"), std::string::npos);
  first.child().interrupt();
  EXPECT_EQ(first.child().wait_for_exit(kWait), 0);
}

}  // namespace
}  // namespace halvenor::testing
