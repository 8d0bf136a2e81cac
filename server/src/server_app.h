#pragma once

// The server's HTTP face: the agent's protocol, the administrator login the tray's password gate
// uses, the parent's web page with its JSON calls, and the release folder.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json_text.h"
#include "base/time_text.h"
#include "storage.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace halvenor::server {

struct ServerSettings {
  // Served over HTTPS: the session cookie is marked Secure.
  bool tls = false;
  // Installers, their signatures and latest.json, served at /releases/halvenor-agent/.
  std::optional<std::filesystem::path> releases;
  // The clock; tests move it.
  std::function<UtcTime()> now = [] { return std::chrono::system_clock::now(); };
  // A device counts as online while its last heartbeat is at most this old.
  std::chrono::seconds online_within{90};
  // How long a parent's web session lasts.
  std::chrono::seconds session_lifetime{12 * 3600};
};

// The largest request body taken, for every path.
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// Wrong passwords from one client before it has to wait; the wait doubles with each further one,
// up to the longest.
inline constexpr int kFreeLoginFailures = 5;
inline constexpr std::int64_t kLongestLoginWaitSeconds = 300;

// How long a client must still wait before its next password is looked at, in seconds; 0 when
// it may try now.
std::int64_t login_wait_seconds(const LoginFailures& failures, std::int64_t now);

class ServerApp {
 public:
  ServerApp(Storage& storage, ServerSettings settings);

  // Puts every route, the body limit and the error answers on `server`.
  void install(httplib::Server& server);

  // Once `server` is bound: a queue of pending connections as long as the system allows. The
  // HTTP library listens with a queue of 5, and every request of an agent comes on a connection
  // of its own: a few milliseconds in which the accepting thread has no core fill it, the
  // kernel then drops connections, and each drop costs the agent a second or more before it
  // tries again. False when the queue could not be changed.
  bool widen_listen_queue();

 private:
  std::int64_t now_seconds() const;

  void handle_register(const httplib::Request& request, httplib::Response& response);
  void handle_policy(const httplib::Request& request, httplib::Response& response);
  void handle_usage(const httplib::Request& request, httplib::Response& response);
  void handle_heartbeat(const httplib::Request& request, httplib::Response& response);
  void handle_abnormal(const httplib::Request& request, httplib::Response& response);
  void handle_extension_request(const httplib::Request& request, httplib::Response& response);
  void handle_extension_status(const httplib::Request& request, httplib::Response& response);
  void handle_admin_login(const httplib::Request& request, httplib::Response& response);

  void handle_parent_login(const httplib::Request& request, httplib::Response& response);
  void handle_parent_logout(const httplib::Request& request, httplib::Response& response);
  void handle_parent_session(const httplib::Request& request, httplib::Response& response);
  void handle_overview(const httplib::Request& request, httplib::Response& response);
  void handle_set_policy(const httplib::Request& request, httplib::Response& response);
  void handle_decide_extension(const httplib::Request& request, httplib::Response& response,
                               ExtensionStatus decision);

  void handle_release_file(const httplib::Request& request, httplib::Response& response);

  // The device that sent the request (by X-Hardware-ID), or nothing after a 401 was set.
  std::optional<Device> calling_device(const httplib::Request& request,
                                       httplib::Response& response);
  // The device and the request's body, a JSON object; nothing after a 401 or 400 was set.
  struct AgentCall {
    Device device;
    Json body;
  };
  std::optional<AgentCall> agent_call(const httplib::Request& request, httplib::Response& response);
  // The password checked against the stored hash, with the client's wait before and its count
  // after; false after an answer (401 or 429) was set.
  bool password_accepted(const httplib::Request& request, httplib::Response& response,
                         const std::string& password);
  // The parent's session from its cookie, or nothing after a 401 was set. A change also needs
  // the session's CSRF token in the X-CSRF-Token header, or it gets 403.
  std::optional<Session> parent_session(const httplib::Request& request,
                                        httplib::Response& response, bool change);

  Storage& storage_;
  ServerSettings settings_;
  int listen_socket_ = -1;  // the server's listening socket, once it is made
};

}  // namespace halvenor::server
