// halvenor-server as a program: its command line, the address it prints once ready, the
// administrator password of the first start, and a clean stop on SIGINT and SIGTERM.

#include <signal.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/postgres_database.h"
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

// Two servers on one PostgreSQL database, as behind a school's load balancer: neither keeps
// anything the other needs.
TEST(ServerProgram, TwoServersOnOneDatabaseShareSessionsAndReports) {
  PostgresDatabase database;
  ASSERT_TRUE(database.available()) << database.reason();
  TempDir dir;
  const std::map<std::string, std::string> password = {{"HALVENOR_ADMIN_PASSWORD", kAdminPassword}};
  ServerProcess first(dir / "first", dir / "first-output", password,
                      {"--database", database.connection()});
  ServerProcess second(dir / "second", dir / "second-output", password,
                       {"--database", database.connection()});
  ASSERT_NE(first.port(), 0);
  ASSERT_NE(second.port(), 0);

  // Signed in on one, the session is good on the other.
  Client on_first(first.port());
  ASSERT_EQ(on_first.sign_in().status, 200);
  Client on_second(second.port());
  on_second.session_cookie = on_first.session_cookie;
  on_second.csrf_token = on_first.csrf_token;
  EXPECT_EQ(on_second.get("/api/parent/overview").status, 200);

  // A device registered and reporting through one is seen, with its report, through the other.
  const std::string device = on_first.register_device("hw-shared");
  EXPECT_EQ(on_second.register_device("hw-shared"), device);
  const std::string today = Json::parse(
      on_second.agent_get("hw-shared", "/api/agent/policy").text)["data"]["service_day"];
  const Answer reported = on_first.agent_post(
      "hw-shared", "/api/agent/usage/report",
      Json{{"date", today}, {"total_minutes", 33}, {"client_timestamp", "x"}}.dump());
  ASSERT_EQ(reported.status, 200) << reported.text;
  const Answer overview = on_second.get("/api/parent/overview");
  ASSERT_EQ(overview.status, 200);
  EXPECT_EQ(overview.data()["devices"][0]["today"]["used_minutes"], 33);
  EXPECT_EQ(on_second.agent_get("hw-shared", "/api/agent/policy").data()["remaining_minutes"], 87);

  // Signed out on the second, the session is gone on the first too.
  ASSERT_EQ(on_second.post("/api/parent/logout", "{}", on_second.csrf()).status, 200);
  EXPECT_EQ(on_first.get("/api/parent/overview").status, 401);

  first.child().interrupt();
  second.child().interrupt();
  EXPECT_EQ(first.child().wait_for_exit(kWait), 0);
  EXPECT_EQ(second.child().wait_for_exit(kWait), 0);
}

// Every request of an agent comes on a connection of its own; a short queue of pending
// connections drops them under load, and each drop costs the agent a second or more.
TEST(ServerProgram, ItsQueueOfPendingConnectionsIsAsLongAsTheSystemAllows) {
  TempDir dir;
  ServerProcess server(dir / "data", dir / "out");
  ASSERT_NE(server.port(), 0);
  const int most = std::stoi(read_file("/proc/sys/net/core/somaxconn"));
  // ss gives a listening socket's queue length as its Send-Q.
  ChildProcess ss("/usr/bin/ss", {"-ltnH", "sport = :" + std::to_string(server.port())},
                  server_environment(), dir / "ss");
  ASSERT_EQ(ss.wait_for_exit(kWait), 0) << read_file(ss.stderr_path());
  std::istringstream line(read_file(ss.stdout_path()));
  std::string state;
  long long queued = -1;
  long long queue = -1;
  line >> state >> queued >> queue;
  EXPECT_EQ(state, "LISTEN") << read_file(ss.stdout_path());
  EXPECT_EQ(queue, most) << read_file(ss.stdout_path());
  server.child().interrupt();
  EXPECT_EQ(server.child().wait_for_exit(kWait), 0);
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
