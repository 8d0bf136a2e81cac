#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvenor::testing {

// One request as the double received it.
struct RecordedRequest {
  std::string method;
  std::string path;   // exactly as on the request line, without the query ("//x" stays "//x")
  std::string query;  // what followed '?', without it; empty when there was none
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;  // the bytes after the header block (chunked bodies already joined)
  std::chrono::steady_clock::time_point arrived;  // when the whole request had been read

  // The first header with this name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// How the double answers one request.
struct ScriptedAnswer {
  int status = 200;
  std::string body = "{}";
  std::chrono::milliseconds delay{0};  // before anything of the answer is sent
  bool close_connection = false;       // drop the connection without sending a single byte
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};  // extra ones, e.g. {"Location", ..}
  // When not 0, the body goes out in pieces of this size with `piece_pause` between them: a slow
  // but moving answer.
  std::size_t piece_size = 0;
  std::chrono::milliseconds piece_pause{0};
};

// An HTTP/1.1 server on 127.0.0.1 (a free port) inside the test process, standing in for the
// backend: it records every request and answers each method + path from a script. Unscripted
// routes get 404 with "{}". Every connection is served on its own thread, so a delayed answer
// never holds up another request; every answer closes its connection ("Connection: close").
class BackendDouble {
 public:
  BackendDouble();  // listening when it returns; throws std::runtime_error if it cannot
  ~BackendDouble();
  BackendDouble(const BackendDouble&) = delete;
  BackendDouble& operator=(const BackendDouble&) = delete;

  std::string url() const;  // "http://127.0.0.1:{port}"
  int port() const;

  // For every later request with exactly this method and path (query ignored).
  void answer(const std::string& method, const std::string& path, ScriptedAnswer answer);
  // One answer per request, in order; once used up, the last one repeats. Must not be empty.
  void answer_sequence(const std::string& method, const std::string& path,
                       std::vector<ScriptedAnswer> answers);

  std::vector<RecordedRequest> requests() const;  // in arrival order
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  void clear_requests();
  // True once at least `count` requests to `path` have arrived, false if `timeout` passes first.
  bool wait_for_requests(const std::string& path, std::size_t count,
                         std::chrono::milliseconds timeout) const;

  // Stops listening, so that new connections are refused; exchanges in progress are cut (a
  // pending delayed answer is dropped). The port stays bound (but not listening) by the double,
  // so nothing else can take it before come_back().
  void go_down();
  // Listens again on the same port; the script and the recorded requests are kept.
  void come_back();
  bool is_up() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halvenor::testing
