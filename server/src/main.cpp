// halvenor-server: the backend of the Halvenor agents and the parent's web page.

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "secrets.h"
#include "server_app.h"
#include "server_options.h"
#include "storage_postgres.h"
#include "storage_sqlite.h"

namespace {

using namespace halvenor;
using namespace halvenor::server;

const logging::Logger& log() {
  static const logging::Logger logger("Server");
  return logger;
}

// The administrator password is chosen once, at the first start: from the environment, or made
// here and shown once. Only its Argon2id hash is kept.
void ensure_admin_password(Storage& storage) {
  if (storage.admin_password_hash()) {
    return;
  }
  const char* given = std::getenv("HALVENOR_ADMIN_PASSWORD");
  const bool from_environment = given != nullptr && *given != '\0';
  const std::string password = from_environment ? std::string(given) : generate_password();
  const std::optional<std::string> hash = hash_password(password);
  if (!hash) {
    throw std::runtime_error("cannot hash the administrator password");
  }
  if (!storage.set_admin_password_hash_if_absent(*hash)) {
    return;  // another server on the same database set it first
  }
  if (from_environment) {
    std::cout << "Administrator password: as set in HALVENOR_ADMIN_PASSWORD" << std::endl;
  } else {
    std::cout << "Administrator password (shown once, keep it): " << password << std::endl;
  }
}

std::string url_host(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

int serve(const ServerOptions& options) {
  std::error_code error;
  std::filesystem::create_directories(options.data, error);
  if (error) {
    std::cerr << "halvenor-server: cannot create " << options.data.string() << ": "
              << error.message() << std::endl;
    return 1;
  }
  std::unique_ptr<Storage> storage = options.database
                                         ? open_postgres_storage(*options.database)
                                         : open_sqlite_storage(options.data / "halvenor.db");
  ensure_admin_password(*storage);

  ServerSettings settings;
  settings.tls = options.tls_certificate.has_value();
  settings.releases = options.releases;
  ServerApp app(*storage, settings);

  std::unique_ptr<httplib::Server> server;
  if (options.tls_certificate) {
    auto secure = std::make_unique<httplib::SSLServer>(options.tls_certificate->c_str(),
                                                       options.tls_key->c_str());
    if (!secure->is_valid()) {
      std::cerr << "halvenor-server: cannot use the certificate "
                << options.tls_certificate->string() << " with the key "
                << options.tls_key->string() << std::endl;
      return 1;
    }
    server = std::move(secure);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  app.install(*server);

  int port = options.port;
  if (port == 0) {
    port = server->bind_to_any_port(options.host);
  } else if (!server->bind_to_port(options.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "halvenor-server: cannot listen on " << options.host << ":" << options.port
              << std::endl;
    return 1;
  }
  if (!app.widen_listen_queue()) {
    log().warning("The queue of pending connections stays at the library's 5");
  }

  // SIGINT and SIGTERM are taken by a thread of their own, which stops the server; every other
  // thread (the server's pool is made later) inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  std::atomic<bool> listen_returned{false};
  std::thread stopper([&server, &listen_returned, stop_signals] {
    int received = 0;
    sigwait(&stop_signals, &received);
    if (listen_returned) {
      return;
    }
    log().info(std::string("Stopping on ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
    // A signal that came between the bind and the listen waits for the listen: a stop before it
    // would be forgotten.
    while (!server->is_running() && !listen_returned) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server->stop();
  });

  std::cout << "Halvenor server listening on " << (settings.tls ? "https" : "http") << "://"
            << url_host(options.host) << ":" << port << "/" << std::endl;
  log().info("Listening on " + url_host(options.host) + ":" + std::to_string(port) +
             (options.database ? " (PostgreSQL)" : " (SQLite in " + options.data.string() + ")"));
  const bool listened = server->listen_after_bind();
  listen_returned = true;
  // A listen that ended without a signal (it failed) still ends the stopper thread.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  log().info("Server stopped");
  return listened ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A shell starts a background job with SIGINT ignored; an ignored signal never reaches
  // sigwait, so the server would not stop on it.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // Blocked before any thread starts, so that only the stopper thread receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A client that goes away mid-answer must not end the server.
  signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const Result<ServerOptions> options = parse_server_options(arguments);
  if (!options) {
    std::cerr << "halvenor-server: " << options.error() << "\n" << server_usage();
    return 2;
  }
  if (options.value().help) {
    std::cout << server_usage();
    return 0;
  }
  logging::configure(logging::Level::info, {std::make_shared<logging::StdoutSink>()});
  try {
    return serve(options.value());
  } catch (const std::exception& e) {
    std::cerr << "halvenor-server: " << e.what() << std::endl;
    return 1;
  }
}
