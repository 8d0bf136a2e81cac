#pragma once

// A database of its own for one test, on the PostgreSQL cluster that CTest's "postgres" fixture
// starts (tests/server/postgres_fixture.sh): made fresh when the object is, dropped when it goes.
// The cluster is named by HALVENOR_TEST_POSTGRES, a libpq connection string, else by the build's
// HALVENOR_TEST_POSTGRES_CONNECTION.

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

namespace halvenor::testing {

inline constexpr const char* kTestPostgresVariable = "HALVENOR_TEST_POSTGRES";

class PostgresDatabase {
 public:
  PostgresDatabase() {
    const char* cluster = std::getenv(kTestPostgresVariable);
#ifdef HALVENOR_TEST_POSTGRES_CONNECTION
    // The build's own fixture cluster, unless the environment names another.
    if (cluster == nullptr || *cluster == '\0') {
      cluster = HALVENOR_TEST_POSTGRES_CONNECTION;
    }
#endif
    if (cluster == nullptr || *cluster == '\0') {
      reason_ = std::string(kTestPostgresVariable) +
                " is not set: run the tests through ctest, whose Postgres.Start test starts a"
                " private PostgreSQL for them (tests/server/postgres_fixture.sh), or set it to the"
                " libpq connection string of a cluster where this user may create databases";
      return;
    }
    cluster_ = cluster;
    name_ = unique_name();
    const Connection admin = connect(cluster_);
    if (admin == nullptr) {
      return;
    }
    if (!execute(admin.get(), "CREATE DATABASE " + quoted(admin.get(), name_))) {
      return;
    }
    connection_ = with_database(cluster_, name_);
    if (connection_.empty()) {
      drop();
      return;
    }
    created_ = true;
  }

  ~PostgresDatabase() {
    if (created_) {
      drop();
    }
  }
  PostgresDatabase(const PostgresDatabase&) = delete;
  PostgresDatabase& operator=(const PostgresDatabase&) = delete;

  bool available() const {
    return created_;
  }
  // Why the database is not there, when it is not.
  const std::string& reason() const {
    return reason_;
  }
  // The libpq connection string of this database: the cluster's, with its own database name.
  const std::string& connection() const {
    return connection_;
  }
  const std::string& name() const {
    return name_;
  }

 private:
  struct ConnectionCloser {
    void operator()(PGconn* connection) const { PQfinish(connection); }
  };
  using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

  // Unique across the test processes running at once, and across runs that a killed one left a
  // database of.
  static std::string unique_name() {
    static std::atomic<unsigned> made{0};
    std::random_device random;
    const unsigned long long noise = (static_cast<unsigned long long>(random()) << 32) |
                                     static_cast<unsigned long long>(random());
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", noise);
    return "halvenor_test_" + std::to_string(::getpid()) + "_" + std::to_string(made++) + "_" +
           suffix;
  }

  Connection connect(const std::string& connection) {
    Connection opened(PQconnectdb(connection.c_str()));
    if (opened == nullptr || PQstatus(opened.get()) != CONNECTION_OK) {
      reason_ = "cannot connect to the test cluster (" + std::string(kTestPostgresVariable) +
                "): " + (opened == nullptr ? "out of memory" : PQerrorMessage(opened.get()));
      return nullptr;
    }
    return opened;
  }

  bool execute(PGconn* connection, const std::string& sql) {
    PGresult* result = PQexec(connection, sql.c_str());
    const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!done) {
      reason_ = sql + ": " + PQerrorMessage(connection);
    }
    PQclear(result);
    return done;
  }

  std::string quoted(PGconn* connection, const std::string& identifier) {
    char* escaped = PQescapeIdentifier(connection, identifier.c_str(), identifier.size());
    const std::string text = escaped != nullptr ? escaped : "\"" + identifier + "\"";
    PQfreemem(escaped);
    return text;
  }

  // The cluster's connection string, a URL or keyword=value words, written again as words with
  // this database's name in place of its own.
  std::string with_database(const std::string& cluster, const std::string& database) {
    char* complaint = nullptr;
    PQconninfoOption* options = PQconninfoParse(cluster.c_str(), &complaint);
    if (options == nullptr) {
      reason_ = std::string(kTestPostgresVariable) +
                " cannot be read: " + (complaint != nullptr ? complaint : "out of memory");
      PQfreemem(complaint);
      return std::string();
    }
    std::string words;
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
      const std::string keyword = option->keyword;
      if (keyword == "dbname" || option->val == nullptr) {
        continue;
      }
      words += keyword + "=" + word_value(option->val) + " ";
    }
    PQconninfoFree(options);
    return words + "dbname=" + word_value(database);
  }

  static std::string word_value(const std::string& value) {
    std::string quoted_value = "'";
    for (const char c : value) {
      if (c == '\'' || c == '\\') {
        quoted_value += '\\';
      }
      quoted_value += c;
    }
    return quoted_value + "'";
  }

  // FORCE ends the connections the storage under test may still hold.
  void drop() {
    const Connection admin = connect(cluster_);
    if (admin == nullptr ||
        !execute(admin.get(),
                 "DROP DATABASE IF EXISTS " + quoted(admin.get(), name_) + " WITH (FORCE)")) {
      std::fprintf(stderr, "the test database %s is left behind: %s\n", name_.c_str(),
                   reason_.c_str());
    }
  }

  std::string cluster_;
  std::string name_;
  std::string connection_;
  std::string reason_;
  bool created_ = false;
};

}  // namespace halvenor::testing
