#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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
  // Runs on the double's thread once the request has been read and before anything of the
  // answer goes out (the delay included): what the client's side does while its request is out,
  // without a race against the answer.
  std::function<void()> before_answer{};
};

// The ways the double can misbehave in chaos mode, each instead of the scripted answer.
enum class Fault {
  slow,          // the scripted answer, held back (well inside a 10-second time-out)
  past_timeout,  // held back until the client gives up, then the connection is closed
  reset,         // the connection is reset without a byte of answer
  truncated,     // the scripted answer's head and half its body, then a reset
  status_500,    // these five: that status with a small JSON error body
  status_502,
  status_503,
  status_404,
  status_401,
  not_json,       // 200 with a body that is not JSON (HTML, cut-off JSON, stray bytes, nothing)
  wrong_shape,    // 200 with JSON that is not an object with a "data" object
  wrong_types,    // 200 with a "data" object whose members have the wrong types
  huge_body,      // 200 with a body of ChaosSettings::huge_body_bytes (50 MB), sent in pieces
  redirect_loop,  // 307 to a path that redirects onward for ever
  trickle,        // a 200 answer with an endless body, one byte per ChaosSettings::trickle_pause
                  // (the head too with ChaosSettings::trickle_head)
};
inline constexpr std::size_t kFaultKinds = 15;
std::vector<Fault> all_faults();
const char* fault_name(Fault fault);
std::optional<Fault> fault_named(std::string_view name);

struct ChaosSettings {
  std::uint64_t seed = 1;
  double rate = 0.3;  // the chance that a request gets a fault instead of its answer
  std::vector<Fault> mix = all_faults();  // drawn evenly; a kind listed twice comes twice as often
  std::chrono::milliseconds slow_delay{2000};
  // How long past_timeout waits at most for the client to give up; a client that has not by
  // then gets the scripted answer after all.
  std::chrono::milliseconds past_timeout_limit{120000};
  std::size_t huge_body_bytes = std::size_t{50} << 20;
  std::chrono::milliseconds trickle_pause{1000};
  // The head goes out whole unless this is set: a client may bound the wait for the head and
  // still wait for a trickling body for ever.
  bool trickle_head = false;
  // Faults that come first, whatever the draws say: each pair gives the next request to that
  // path (query ignored) in chaos mode that fault, in the order listed, so that a short run is
  // sure to meet the rare kinds.
  std::vector<std::pair<std::string, Fault>> opening{};
};

// What the double has seen and done for one path (query ignored).
struct PathCounts {
  std::size_t requests = 0;
  std::size_t answered_normally = 0;    // the scripted answer went out, without a fault
  std::map<Fault, std::size_t> faults;  // injected instead, by kind
  // A whole answer with status 200 went out while the client was still there: the request was
  // accepted as far as the server can tell (normal and slow answers, and the 200 faults whose
  // bodies are complete).
  std::size_t accepted = 0;
  std::vector<std::string> accepted_bodies;  // the bodies of those requests, in that order
};

struct ChaosCounts {
  std::size_t requests = 0;
  std::map<Fault, std::size_t> faults;      // injected, by kind
  std::map<std::string, PathCounts> paths;  // the redirect loop's hops are under "(redirect loop)"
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

  // Chaos mode: from now on each request gets, with the settings' rate, a fault drawn from their
  // mix (pseudo-random from their seed, so a run can be repeated as far as the order of the
  // requests repeats). The script keeps working beside it and may be changed at any time.
  void start_chaos(ChaosSettings settings);
  // Every later request is answered from the script again; answers in progress go on.
  void stop_chaos();
  bool chaos_running() const;
  // Counted from construction, in and out of chaos mode.
  ChaosCounts counts() const;
  // True once no request is being read or answered (held-back answers and trickles included),
  // false if `timeout` passes first.
  bool wait_until_idle(std::chrono::milliseconds timeout) const;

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
