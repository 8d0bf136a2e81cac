/*
 * Runs the server's request handling on a loopback port inside the test process and talks to it
 * over HTTP. RunningServer prepares the storage and password, binds a port, then hands the accept
 * loop to a thread that lasts until its destructor. Client needs just a port number, so it works
 * as well with a server in another process, and it turns each response into an Answer, with a
 * failed connection shown as status 0. After sign_in the client adds the session cookie by itself,
 * while the CSRF token goes out where a test passes csrf().
 */
#pragma once

// The server's HTTP face in the test process: SQLite in a temporary folder, a clock the test
// moves, a known administrator password, and a client that keeps the parent's session.

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "base/time_text.h"
#include "secrets.h"
#include "server_app.h"
#include "storage_sqlite.h"
#include "support/bounded_wait.h"
#include "support/temp_dir.h"

namespace halvenor::testing {

inline constexpr const char* kAdminPassword = "Correct Horse 7";

// A Friday, 18:00 in the service day's clock.
inline UtcTime friday_evening() {
  // 10:00 UTC is 18:00 in a zone eight hours ahead.
  return *parse_iso_instant("2026-12-18T10:00:00+00:00");
}

class RunningServer {
 public:
  explicit RunningServer(server::ServerSettings settings = {},
                         std::unique_ptr<server::Storage> storage = nullptr)
      : storage_(storage ? std::move(storage)
                         : server::open_sqlite_storage(dir_ / "data" / "halvenor.db")) {
    // Stored before a request can arrive. A storage passed in with a password already set keeps
    // that one.
    storage_->set_admin_password_hash_if_absent(*server::hash_password(kAdminPassword));
    // Replaces any clock the caller's settings held, so moving the member moves the server's time.
    settings.now = [this] { return now; };
    app_ = std::make_unique<server::ServerApp>(*storage_, settings);
    app_->install(http_);
    // Binding before the thread starts means port() and url() are known without waiting for it.
    port_ = http_.bind_to_any_port("127.0.0.1");
    EXPECT_TRUE(app_->widen_listen_queue());
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    // httplib's stop() has no effect on a server that is not running yet, so a destructor reached
    // too early would wait in join() for ever.
    EXPECT_TRUE(wait_until([this] { return http_.is_running(); })) << "the server did not start";
  }
  ~RunningServer() {
    http_.stop();
    thread_.join();
  }
  // The clock lambda and the serving thread both hold this, so the object must stay where it was
  // built.
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  server::Storage& storage() { return *storage_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // The server's clock, a Friday evening until the test moves it.
  UtcTime now = friday_evening();

 private:
  // Declared before storage_, whose path is built from it; destruction in reverse order then
  // closes the database before its folder goes.
  TempDir dir_;
  std::unique_ptr<server::Storage> storage_;
  std::unique_ptr<server::ServerApp> app_;
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
};

// An answer as the tests read it.
struct Answer {
  int status = 0;  // 0: no answer at all
  Json body;       // null when the body is not JSON
  std::string text;
  httplib::Headers headers;

  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  std::string error() const {
    // contains() comes first because a const Json must not be indexed with an absent key.
    return body.is_object() && body.contains("error") && body["error"].is_string()
               ? body["error"].get<std::string>()
               : std::string();
  }
  // Throws when the body has no "data". The reference points into this Answer, which must outlive
  // it.
  const Json& data() const { return body.at("data"); }
};

class Client {
 public:
  explicit Client(int port) : client_("127.0.0.1", port) {
    client_.set_connection_timeout(10);
    client_.set_read_timeout(10);
  }

  Answer get(const std::string& path, const httplib::Headers& headers = {}) {
    return answer_of(client_.Get(path, with_session(headers)));
  }
  Answer post(const std::string& path, const std::string& body,
              const httplib::Headers& headers = {}) {
    return answer_of(client_.Post(path, with_session(headers), body, "application/json"));
  }
  Answer put(const std::string& path, const std::string& body,
             const httplib::Headers& headers = {}) {
    return answer_of(client_.Put(path, with_session(headers), body, "application/json"));
  }

  // The agent's calls carry the device's hardware identifier.
  Answer agent_get(const std::string& hardware_id, const std::string& path) {
    return get(path, {{"X-Hardware-ID", hardware_id}});
  }
  Answer agent_post(const std::string& hardware_id, const std::string& path,
                    const std::string& body) {
    return post(path, body, {{"X-Hardware-ID", hardware_id}});
  }
  std::string register_device(const std::string& hardware_id) {
    const Answer answer =
        post("/api/agent/register", R"({"device_name": "KIDS-PC", "hardware_id": ")" + hardware_id +
                                        R"(", "target_username": "xiaoming"})");
    EXPECT_EQ(answer.status, 200) << answer.text;
    return answer.status == 200 ? answer.data()["device_id"].get<std::string>() : std::string();
  }

  // Signs the parent in; the session's cookie and CSRF token go with later calls.
  Answer sign_in(const std::string& password = kAdminPassword) {
    Answer answer = post("/api/parent/login", Json{{"password", password}}.dump());
    const std::string cookie = answer.header("Set-Cookie");
    if (answer.status == 200) {
      // Keeps the name and value alone: "halvenor_session=abc; Path=/" becomes
      // "halvenor_session=abc". A refused sign-in leaves an earlier session in place.
      session_cookie = cookie.substr(0, cookie.find(';'));
      csrf_token = answer.data()["csrf_token"].get<std::string>();
    }
    return answer;
  }
  httplib::Headers csrf() const { return {{"X-CSRF-Token", csrf_token}}; }

  std::string session_cookie;  // "halvenor_session=…"
  std::string csrf_token;

 private:
  httplib::Headers with_session(httplib::Headers headers) const {
    if (!session_cookie.empty()) {
      headers.emplace("Cookie", session_cookie);
    }
    return headers;
  }
  static Answer answer_of(const httplib::Result& result) {
    Answer answer;
    if (!result) {
      return answer;
    }
    answer.status = result->status;
    answer.text = result->body;
    answer.headers = result->headers;
    const auto parsed = parse_json_text(result->body);
    if (parsed) {
      answer.body = parsed.value();
    }
    return answer;
  }

  httplib::Client client_;
};

}  // namespace halvenor::testing
