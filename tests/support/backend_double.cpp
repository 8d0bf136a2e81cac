#include "support/backend_double.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/sockets.h"

// Why plain sockets and not cpp-httplib (which the test support links anyway): httplib 0.11 keeps
// request headers in a name-sorted multimap, so their order on the wire is lost; it turns every
// handler outcome, exceptions included, into an answer, so there is no clean way to drop a
// connection without one; and it refuses methods outside a fixed list. The tests need all three,
// and a minimal HTTP/1.1 server is small enough to own.

namespace halvenor::testing {
namespace {

using sockets::kNoSocket;
using sockets::Socket;

constexpr std::size_t kMaxHeadBytes = 1 << 20;
constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;
// How long to wait for the client to close its side after the answer went out; waiting at all
// avoids a close with unread bytes turning into a reset that could swallow the answer.
constexpr std::chrono::milliseconds kLingerAfterAnswer{1000};
// Where the redirect loop sends the client, and the key its hops are counted under.
constexpr std::string_view kRedirectLoopPath = "/chaos/redirect/";
constexpr const char* kRedirectLoopKey = "(redirect loop)";

struct FaultInfo {
  Fault fault;
  const char* name;
};
constexpr FaultInfo kFaultInfo[kFaultKinds] = {
    {Fault::slow, "slow"},
    {Fault::past_timeout, "past_timeout"},
    {Fault::reset, "reset"},
    {Fault::truncated, "truncated"},
    {Fault::status_500, "status_500"},
    {Fault::status_502, "status_502"},
    {Fault::status_503, "status_503"},
    {Fault::status_404, "status_404"},
    {Fault::status_401, "status_401"},
    {Fault::not_json, "not_json"},
    {Fault::wrong_shape, "wrong_shape"},
    {Fault::wrong_types, "wrong_types"},
    {Fault::huge_body, "huge_body"},
    {Fault::redirect_loop, "redirect_loop"},
    {Fault::trickle, "trickle"},
};

// Bodies of the 200 faults; one is drawn per fault.
const std::vector<std::string>& not_json_bodies() {
  static const std::vector<std::string> bodies = {
      "<html><body><h1>502 Bad Gateway</h1></body></html>",
      R"({"data": {"daily_limit": 60, "dry_run": fal)",
      "",
      std::string("\xff\xfe\x00{\x01\"data\"\x00", 10),
      "OK",
      R"({"data": {"daily_limit": 60,}})",
  };
  return bodies;
}

const std::vector<std::string>& wrong_shape_bodies() {
  static const std::vector<std::string> bodies = [] {
    std::vector<std::string> list = {
        "[]",
        R"(["data", {"daily_limit": 60}])",
        R"("data")",
        "42",
        "null",
        "true",
        R"({"data": []})",
        R"({"data": "lock"})",
        R"({"data": 1})",
        R"({"data": false})",
        R"({"data": [{"dry_run": false, "is_over_limit": true}]})",
    };
    // Nested far deeper than any reader should follow.
    list.push_back(std::string(5000, '[') + std::string(5000, ']'));
    list.push_back(R"({"data": )" + std::string(3000, '[') + std::string(3000, ']') + "}");
    return list;
  }();
  return bodies;
}

// Every one gives "dry_run" a wrong type along with the others, so an agent that takes such a
// policy falls back to dry-run whatever it does with the rest.
const std::vector<std::string>& wrong_types_bodies() {
  static const std::vector<std::string> bodies = {
      R"({"data": {"daily_limit": "60", "dry_run": "false", "is_in_allowed_period": 1,
          "is_over_limit": "true", "remaining_minutes": "0", "temp_extension_minutes": [],
          "target_username": 7, "pause_limit_per_day": 1.5, "device_id": {}}})",
      R"({"data": {"daily_limit": null, "dry_run": null, "is_in_allowed_period": "no",
          "is_over_limit": {}, "allowed_start": 900, "allowed_end": false}})",
      R"({"data": {"daily_limit": true, "dry_run": 0, "is_in_allowed_period": [],
          "is_over_limit": 1e400, "remaining_minutes": -1e309, "target_username": ["kid"]}})",
      R"({"data": {"dry_run": [false], "is_over_limit": [true], "daily_limit": {"v": 60}}})",
  };
  return bodies;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// A listening socket on 127.0.0.1; port 0 picks a free one.
Socket open_listener(int port) {
  const Socket fd = sockets::open_socket(SOCK_STREAM, IPPROTO_TCP);
  if (fd == kNoSocket) {
    throw sockets::failure("socket");
  }
  // Needed by come_back(): it binds the port of the earlier period again.
  sockets::allow_rebinding(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    auto failure = sockets::failure("listening on 127.0.0.1:" + std::to_string(port));
    sockets::close_socket(fd);
    throw failure;
  }
  return fd;
}

int bound_port(Socket fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw sockets::failure("getsockname");
  }
  return ntohs(address.sin_port);
}

// Bound but not listening: a connection attempt gets a reset (refused), yet the kernel will not
// hand the port to anyone asking for a free one.
Socket reserve_port(int port) {
  const Socket fd = sockets::open_socket(SOCK_STREAM, IPPROTO_TCP);
  if (fd == kNoSocket) {
    return kNoSocket;
  }
  sockets::allow_rebinding(fd);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    sockets::close_socket(fd);
    return kNoSocket;  // the port is merely free then; come_back() will most likely still get it
  }
  return fd;
}

// What the serving thread is to do with one request.
struct Plan {
  ScriptedAnswer answer;       // the scripted one (also the base of slow, past_timeout, truncated)
  std::optional<Fault> fault;  // none: answer as scripted
  std::string body;            // the body of a fault that brings its own
  std::string path_key;        // where the request is counted
  std::size_t redirect_hop = 0;  // for the redirect loop's own path
  ChaosSettings settings;        // the chaos settings in force when the fault was drawn
  std::string request_body;      // for the count of accepted requests
};

// The recorded requests, the script and chaos mode, shared by the test's thread and the serving
// threads.
struct Exchanges {
  struct Script {
    std::vector<ScriptedAnswer> answers;
    std::size_t next = 0;
  };

  mutable std::mutex mutex;
  // Signalled when a request is recorded, when a connection ends and when serving stops (ends
  // delays early).
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> recorded;
  std::map<std::pair<std::string, std::string>, Script> scripts;
  std::optional<ChaosSettings> chaos;
  std::mt19937_64 random;
  ChaosCounts counts;
  std::size_t busy = 0;  // connections being read or answered

  template <typename T>
  const T& draw(const std::vector<T>& choices) {
    return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
  }

  // Records the request and picks its answer in one step, so the order of the answers in a
  // sequence matches the order of recording.
  Plan take(RecordedRequest request) {
    std::lock_guard lock(mutex);
    Plan plan;
    ++counts.requests;
    if (request.path.starts_with(kRedirectLoopPath)) {
      // The loop's hops never end and never meet chaos: each points one further.
      std::size_t hop = 0;
      const std::string_view number =
          std::string_view(request.path).substr(kRedirectLoopPath.size());
      std::from_chars(number.data(), number.data() + number.size(), hop);
      plan.fault = Fault::redirect_loop;
      plan.redirect_hop = hop + 1;
      plan.path_key = kRedirectLoopKey;
      ++counts.paths[plan.path_key].requests;
      recorded.push_back(std::move(request));
      changed.notify_all();
      return plan;
    }
    plan.path_key = request.path;
    plan.request_body = request.body;
    ++counts.paths[plan.path_key].requests;
    auto found = scripts.find({request.method, request.path});
    const std::string path = request.path;
    recorded.push_back(std::move(request));
    changed.notify_all();
    if (found == scripts.end()) {
      plan.answer.status = 404;
    } else {
      Script& script = found->second;
      const std::size_t index = script.next;
      if (script.next + 1 < script.answers.size()) {
        ++script.next;
      }
      plan.answer = script.answers[index];
    }
    if (chaos) {
      const auto opening = std::find_if(
          chaos->opening.begin(), chaos->opening.end(),
          [&](const std::pair<std::string, Fault>& first) { return first.first == path; });
      if (opening != chaos->opening.end()) {
        plan.fault = opening->second;
        chaos->opening.erase(opening);
      }
    }
    if (!plan.fault && chaos && !chaos->mix.empty() &&
        std::uniform_real_distribution<double>(0.0, 1.0)(random) < chaos->rate) {
      plan.fault = draw(chaos->mix);
    }
    if (plan.fault) {
      plan.settings = *chaos;
      ++counts.faults[*plan.fault];
      ++counts.paths[plan.path_key].faults[*plan.fault];
      switch (*plan.fault) {
        case Fault::not_json:
          plan.body = draw(not_json_bodies());
          break;
        case Fault::wrong_shape:
          plan.body = draw(wrong_shape_bodies());
          break;
        case Fault::wrong_types:
          plan.body = draw(wrong_types_bodies());
          break;
        default:
          break;
      }
    } else {
      ++counts.paths[plan.path_key].answered_normally;
    }
    return plan;
  }

  void count_accepted(const Plan& plan) {
    std::lock_guard lock(mutex);
    PathCounts& path = counts.paths[plan.path_key];
    ++path.accepted;
    path.accepted_bodies.push_back(plan.request_body);
  }
};

// One period of listening, from the constructor or come_back() to go_down() or the destructor.
// One thread accepts; every connection gets a thread of its own. Stopping signals a waker that
// every wait polls on, so no thread can stay blocked on a silent client.
class Session {
 public:
  // Takes over `listen_fd`, also when it throws.
  Session(Exchanges& exchanges, Socket listen_fd)
      : exchanges_(exchanges), listen_fd_(listen_fd), waker_(make_waker(listen_fd)) {
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ~Session() {
    {
      std::lock_guard lock(exchanges_.mutex);
      stopping_ = true;
    }
    exchanges_.changed.notify_all();
    waker_->wake();
    acceptor_.join();
    sockets::close_socket(listen_fd_);
  }

 private:
  static std::unique_ptr<sockets::Waker> make_waker(Socket listen_fd) {
    try {
      return std::make_unique<sockets::Waker>();
    } catch (...) {
      sockets::close_socket(listen_fd);
      throw;
    }
  }

  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  bool stopped() const {
    pollfd wake{waker_->poll_socket(), POLLIN, 0};
    return sockets::poll_sockets(&wake, 1, 0) > 0;
  }

  void accept_loop() {
    std::list<Connection> connections;
    for (;;) {
      for (auto it = connections.begin(); it != connections.end();) {
        if (it->done->load()) {
          it->thread.join();
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {waker_->poll_socket(), POLLIN, 0}};
      if (sockets::poll_sockets(fds, 2, -1) < 0) {
        continue;  // interrupted
      }
      if (fds[1].revents != 0) {
        break;
      }
      if ((fds[0].revents & POLLIN) == 0) {
        continue;
      }
      const Socket fd = sockets::accept_connection(listen_fd_);
      if (fd == kNoSocket) {
        if (sockets::out_of_descriptors(sockets::last_error())) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      set_busy(+1);
      try {
        connections.push_back({std::thread([this, fd, done] {
                                 serve(fd);
                                 set_busy(-1);
                                 done->store(true);
                               }),
                               done});
      } catch (...) {
        sockets::close_socket(fd);
        set_busy(-1);
      }
    }
    for (auto& connection : connections) {
      connection.thread.join();
    }
  }

  void set_busy(int change) {
    std::lock_guard lock(exchanges_.mutex);
    exchanges_.busy += change;
    exchanges_.changed.notify_all();
  }

  // True when the client has closed its side (or the connection is broken): an answer sent now
  // would reach nobody.
  static bool client_gone(Socket fd) {
    pollfd ready{fd, POLLIN, 0};
    if (sockets::poll_sockets(&ready, 1, 0) <= 0) {
      return false;
    }
    if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return true;
    }
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK) <= 0;
  }

  // Ends the connection with a reset rather than an orderly close.
  static void reset_connection(Socket fd) {
    linger hard{};
    hard.l_onoff = 1;
    hard.l_linger = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    sockets::close_socket(fd);
  }

  // Waits until `fd` is ready for `events` or serving stops (false).
  bool wait_ready(Socket fd, short events, int timeout_ms = -1) const {
    for (;;) {
      pollfd fds[2] = {{fd, events, 0}, {waker_->poll_socket(), POLLIN, 0}};
      const int ready = sockets::poll_sockets(fds, 2, timeout_ms);
      if (ready < 0 && sockets::interrupted(sockets::last_error())) {
        continue;
      }
      if (ready <= 0 || fds[1].revents != 0) {
        return false;
      }
      return true;
    }
  }

  // Appends what arrives to `buffer`; false on end of stream, error or stop.
  bool read_more(Socket fd, std::string& buffer) const {
    char chunk[16 * 1024];
    for (;;) {
      if (!wait_ready(fd, POLLIN)) {
        return false;
      }
      const int got = sockets::receive(fd, chunk, sizeof chunk);
      if (got < 0 && sockets::try_again(sockets::last_error())) {
        continue;
      }
      if (got <= 0) {
        return false;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
  }

  bool read_until_size(Socket fd, std::string& buffer, std::size_t size) const {
    while (buffer.size() < size) {
      if (!read_more(fd, buffer)) {
        return false;
      }
    }
    return true;
  }

  bool send_all(Socket fd, std::string_view bytes) const {
    while (!bytes.empty()) {
      if (!wait_ready(fd, POLLOUT)) {
        return false;
      }
      const int sent = sockets::send_bytes(fd, bytes.data(), bytes.size());
      if (sent < 0 && sockets::try_again(sockets::last_error())) {
        continue;
      }
      if (sent <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // False when serving stops during the pause.
  bool pause(std::chrono::milliseconds duration) const {
    std::unique_lock lock(exchanges_.mutex);
    return !exchanges_.changed.wait_for(lock, duration, [this] { return stopping_; });
  }

  enum class Read { ok, gone, malformed };

  // Reads a "Transfer-Encoding: chunked" body starting at `buffer[offset]`.
  Read read_chunked(Socket fd, std::string& buffer, std::size_t offset, std::string& body) const {
    auto line_end = [&](std::size_t from) -> std::optional<std::size_t> {
      for (;;) {
        if (auto end = buffer.find("\r\n", from); end != std::string::npos) {
          return end;
        }
        if (buffer.size() > from + kMaxHeadBytes || !read_more(fd, buffer)) {
          return std::nullopt;
        }
      }
    };
    for (;;) {
      auto end = line_end(offset);
      if (!end) {
        return Read::gone;
      }
      std::string_view size_text(buffer.data() + offset, *end - offset);
      size_text = trim_blanks(size_text.substr(0, size_text.find(';')));
      std::size_t size = 0;
      auto [rest, error] =
          std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      if (error != std::errc() || rest != size_text.data() + size_text.size() ||
          size_text.empty() || size > kMaxBodyBytes - body.size()) {
        return Read::malformed;
      }
      offset = *end + 2;
      if (size == 0) {
        // Trailer lines until the empty one; nothing here needs them.
        for (;;) {
          auto trailer_end = line_end(offset);
          if (!trailer_end) {
            return Read::gone;
          }
          const bool last = *trailer_end == offset;
          offset = *trailer_end + 2;
          if (last) {
            return Read::ok;
          }
        }
      }
      if (!read_until_size(fd, buffer, offset + size + 2)) {
        return Read::gone;
      }
      body.append(buffer, offset, size);
      if (buffer.compare(offset + size, 2, "\r\n") != 0) {
        return Read::malformed;
      }
      offset += size + 2;
    }
  }

  Read read_request(Socket fd, RecordedRequest& request) const {
    std::string buffer;
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHeadBytes) {
        return Read::malformed;
      }
      if (!read_more(fd, buffer)) {
        return Read::gone;
      }
    }
    std::string_view head(buffer.data(), head_end);
    std::size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    const std::size_t first_space = request_line.find(' ');
    const std::size_t last_space = request_line.rfind(' ');
    if (first_space == std::string_view::npos || first_space == 0 || last_space == first_space ||
        last_space == first_space + 1 ||
        request_line.substr(last_space + 1).substr(0, 5) != "HTTP/") {
      return Read::malformed;
    }
    request.method = std::string(request_line.substr(0, first_space));
    std::string_view target = request_line.substr(first_space + 1, last_space - first_space - 1);
    if (const std::size_t question = target.find('?'); question != std::string_view::npos) {
      request.query = std::string(target.substr(question + 1));
      target = target.substr(0, question);
    }
    request.path = std::string(target);

    while (line_end != std::string_view::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string_view line = head.substr(
          start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return Read::malformed;
      }
      request.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trim_blanks(line.substr(colon + 1))));
    }

    const std::size_t body_start = head_end + 4;
    auto expects_continue = request.header("Expect");
    const bool wants_continue =
        expects_continue && equals_ignoring_case(*expects_continue, "100-continue");
    auto transfer_encoding = request.header("Transfer-Encoding");
    if (transfer_encoding && transfer_encoding->find("chunked") != std::string::npos) {
      if (wants_continue && buffer.size() == body_start &&
          !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return Read::gone;
      }
      return read_chunked(fd, buffer, body_start, request.body);
    }
    std::size_t length = 0;
    if (auto length_text = request.header("Content-Length")) {
      auto [rest, error] =
          std::from_chars(length_text->data(), length_text->data() + length_text->size(), length);
      if (error != std::errc() || rest != length_text->data() + length_text->size() ||
          length > kMaxBodyBytes) {
        return Read::malformed;
      }
    }
    if (length > 0 && wants_continue && buffer.size() == body_start &&
        !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return Read::gone;
    }
    if (!read_until_size(fd, buffer, body_start + length)) {
      return Read::gone;
    }
    request.body = buffer.substr(body_start, length);
    return Read::ok;
  }

  bool send_answer(Socket fd, const std::string& method, const ScriptedAnswer& answer) const {
    const bool no_body = answer.status / 100 == 1 || answer.status == 204 || answer.status == 304;
    std::string head =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status) + "\r\n";
    if (!no_body) {
      if (!answer.content_type.empty()) {
        head += "Content-Type: " + answer.content_type + "\r\n";
      }
      head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    }
    for (const auto& [name, value] : answer.headers) {
      head += name + ": " + value + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    if (!send_all(fd, head)) {
      return false;
    }
    if (no_body || method == "HEAD") {
      return true;
    }
    std::string_view body = answer.body;
    if (answer.piece_size == 0) {
      return send_all(fd, body);
    }
    while (!body.empty()) {
      const std::size_t size = std::min(answer.piece_size, body.size());
      if (!send_all(fd, body.substr(0, size))) {
        return false;
      }
      body.remove_prefix(size);
      if (!body.empty() && !pause(answer.piece_pause)) {
        return false;
      }
    }
    return true;
  }

  // The scripted answer (or one standing in for it) goes out whole, then the connection is
  // closed the orderly way. Counted as accepted when it is a 200 that went out whole. After a
  // hold-up (`held_back`) it goes out only if the client is still there to read it.
  void answer_and_close(Socket fd, const std::string& method, const ScriptedAnswer& answer,
                        const Plan& plan, bool held_back = false) {
    if (held_back && client_gone(fd)) {
      sockets::close_socket(fd);
      return;
    }
    if (send_answer(fd, method, answer)) {
      if (answer.status == 200) {
        exchanges_.count_accepted(plan);
      }
      ::shutdown(fd, sockets::kShutdownSend);
      const auto deadline = std::chrono::steady_clock::now() + kLingerAfterAnswer;
      while (std::chrono::steady_clock::now() < deadline && !stopped()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!wait_ready(fd, POLLIN, static_cast<int>(left.count()) + 1)) {
          break;
        }
        char scrap[4096];
        if (sockets::receive(fd, scrap, sizeof scrap) == 0) {
          break;
        }
      }
    }
    sockets::close_socket(fd);
  }

  // Reads until the client closes its side: true for an orderly close, false for a reset, an
  // error, `limit` passing or serving stopping.
  bool read_to_orderly_end(Socket fd, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !wait_ready(fd, POLLIN, static_cast<int>(left.count()) + 1)) {
        return false;
      }
      char scrap[4096];
      const int got = sockets::receive(fd, scrap, sizeof scrap);
      if (got == 0) {
        return true;
      }
      if (got < 0 && !sockets::try_again(sockets::last_error())) {
        return false;
      }
    }
  }

  // Holds the answer back until the client closes its side (true), or `limit` passes or
  // serving stops (false).
  bool wait_for_client_to_leave(Socket fd, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (client_gone(fd)) {
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fds[2] = {{fd, POLLIN, 0}, {waker_->poll_socket(), POLLIN, 0}};
      const int ready = sockets::poll_sockets(
          fds, 2, static_cast<int>(std::min<long long>(left.count(), 200)) + 1);
      if (ready > 0 && fds[1].revents != 0) {
        return false;
      }
    }
    return false;
  }

  // A 200 head announcing `length` bytes, then pieces from `next_piece` until it gives an empty
  // one; false when the client went or serving stopped.
  template <typename NextPiece>
  bool send_generated(Socket fd, std::size_t length, NextPiece next_piece) const {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    if (!send_all(fd, head)) {
      return false;
    }
    for (std::string piece = next_piece(); !piece.empty(); piece = next_piece()) {
      if (!send_all(fd, piece)) {
        return false;
      }
    }
    return true;
  }

  void serve_fault(Socket fd, const std::string& method, const Plan& plan) {
    const ChaosSettings& settings = plan.settings;
    auto with_status = [](int status, std::string body) {
      ScriptedAnswer answer;
      answer.status = status;
      answer.body = std::move(body);
      return answer;
    };
    switch (*plan.fault) {
      case Fault::slow:
        if (!pause(settings.slow_delay)) {
          break;
        }
        answer_and_close(fd, method, plan.answer, plan, /*held_back=*/true);
        return;
      case Fault::past_timeout:
        if (wait_for_client_to_leave(fd, settings.past_timeout_limit)) {
          break;
        }
        if (!stopped()) {
          answer_and_close(fd, method, plan.answer, plan, /*held_back=*/true);
          return;
        }
        break;
      case Fault::reset:
        reset_connection(fd);
        return;
      case Fault::truncated: {
        std::string body = plan.answer.body.size() >= 2 ? plan.answer.body : "{\"data\": {}}";
        std::string head =
            "HTTP/1.1 " + std::to_string(plan.answer.status) + " " +
            reason_phrase(plan.answer.status) +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n";
        if (send_all(fd, head + body.substr(0, body.size() / 2))) {
          // Let the half that was sent leave before the reset, which would discard it.
          pause(std::chrono::milliseconds(200));
        }
        reset_connection(fd);
        return;
      }
      case Fault::status_500:
      case Fault::status_502:
      case Fault::status_503:
      case Fault::status_404:
      case Fault::status_401: {
        const int status = *plan.fault == Fault::status_500   ? 500
                           : *plan.fault == Fault::status_502 ? 502
                           : *plan.fault == Fault::status_503 ? 503
                           : *plan.fault == Fault::status_404 ? 404
                                                              : 401;
        answer_and_close(
            fd, method,
            with_status(status, "{\"error\": \"" + std::string(reason_phrase(status)) + "\"}"),
            plan);
        return;
      }
      case Fault::not_json:
      case Fault::wrong_shape:
      case Fault::wrong_types: {
        ScriptedAnswer answer = with_status(200, plan.body);
        answer.content_type = *plan.fault == Fault::not_json ? "text/html" : "application/json";
        answer_and_close(fd, method, answer, plan);
        return;
      }
      case Fault::huge_body: {
        // Made piece by piece: the double never holds the whole body either.
        const std::string opening = "{\"data\": {\"filler\": \"";
        const std::string closing = "\"}}";
        const std::size_t length =
            std::max(settings.huge_body_bytes, opening.size() + closing.size());
        std::size_t filler = length - opening.size() - closing.size();
        int stage = 0;
        const bool complete = send_generated(fd, length, [&]() -> std::string {
          if (stage == 0) {
            stage = 1;
            return opening;
          }
          if (filler > 0) {
            const std::size_t size = std::min<std::size_t>(filler, 64 * 1024);
            filler -= size;
            return std::string(size, 'a');
          }
          if (stage == 1) {
            stage = 2;
            return closing;
          }
          return "";
        });
        // Socket buffers take in megabytes, so a whole send proves little: a client that read
        // it all closes the orderly way, one that gave up with bytes unread resets.
        if (complete) {
          ::shutdown(fd, sockets::kShutdownSend);
          if (read_to_orderly_end(fd, std::chrono::seconds(30))) {
            exchanges_.count_accepted(plan);
          }
        }
        break;
      }
      case Fault::redirect_loop: {
        ScriptedAnswer answer = with_status(307, "{}");
        answer.headers.emplace_back(
            "Location", std::string(kRedirectLoopPath) + std::to_string(plan.redirect_hop));
        answer_and_close(fd, method, answer, plan);
        return;
      }
      case Fault::trickle: {
        // The body announced is far longer than any wait, so the trickle ends only with the
        // client (or the double).
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000000"
            "\r\nConnection: close\r\n\r\n";
        std::string_view opening = "{\"data\": {\"filler\": \"";
        if (!settings.trickle_head && !send_all(fd, head)) {
          break;
        }
        const std::string trickled =
            settings.trickle_head ? head + std::string(opening) : std::string(opening);
        for (std::size_t sent = 0;; ++sent) {
          const char byte = sent < trickled.size() ? trickled[sent] : ' ';
          if (!send_all(fd, std::string_view(&byte, 1)) || client_gone(fd) ||
              !pause(settings.trickle_pause)) {
            break;
          }
        }
        break;
      }
    }
    sockets::close_socket(fd);
  }

  void serve(Socket fd) {
    RecordedRequest request;
    const Read outcome = read_request(fd, request);
    if (outcome == Read::malformed) {
      send_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    if (outcome != Read::ok) {
      sockets::close_socket(fd);
      return;
    }
    request.arrived = std::chrono::steady_clock::now();
    const std::string method = request.method;
    const Plan plan = exchanges_.take(std::move(request));
    if (plan.fault) {
      serve_fault(fd, method, plan);
      return;
    }
    const ScriptedAnswer& answer = plan.answer;
    if (answer.before_answer) {
      answer.before_answer();
    }
    if (answer.delay.count() > 0 && !pause(answer.delay)) {
      sockets::close_socket(fd);  // going down while the answer was held back: it just breaks
      return;
    }
    if (answer.close_connection) {
      // Nothing at all goes back: the client sees the connection end before any status line.
      ::shutdown(fd, sockets::kShutdownBoth);
      sockets::close_socket(fd);
      return;
    }
    answer_and_close(fd, method, answer, plan);
  }

  Exchanges& exchanges_;
  Socket listen_fd_;
  std::unique_ptr<sockets::Waker> waker_;
  bool stopping_ = false;  // guarded by exchanges_.mutex
  std::thread acceptor_;
};

}  // namespace

std::vector<Fault> all_faults() {
  std::vector<Fault> faults;
  for (const FaultInfo& info : kFaultInfo) {
    faults.push_back(info.fault);
  }
  return faults;
}

const char* fault_name(Fault fault) {
  for (const FaultInfo& info : kFaultInfo) {
    if (info.fault == fault) {
      return info.name;
    }
  }
  return "unknown";
}

std::optional<Fault> fault_named(std::string_view name) {
  for (const FaultInfo& info : kFaultInfo) {
    if (name == info.name) {
      return info.fault;
    }
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

struct BackendDouble::State {
  int port = 0;
  Exchanges exchanges;
  std::unique_ptr<Session> session;  // null while down
  Socket reserve_fd = kNoSocket;     // holds the port while down
};

BackendDouble::BackendDouble() : state_(std::make_unique<State>()) {
  const Socket fd = open_listener(0);
  try {
    state_->port = bound_port(fd);
  } catch (...) {
    sockets::close_socket(fd);
    throw;
  }
  state_->session = std::make_unique<Session>(state_->exchanges, fd);
}

BackendDouble::~BackendDouble() {
  state_->session.reset();
  if (state_->reserve_fd != kNoSocket) {
    sockets::close_socket(state_->reserve_fd);
  }
}

std::string BackendDouble::url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

int BackendDouble::port() const {
  return state_->port;
}

void BackendDouble::answer(const std::string& method, const std::string& path,
                           ScriptedAnswer scripted) {
  answer_sequence(method, path, {std::move(scripted)});
}

void BackendDouble::answer_sequence(const std::string& method, const std::string& path,
                                    std::vector<ScriptedAnswer> answers) {
  if (answers.empty()) {
    throw std::invalid_argument("backend double: an answer sequence needs at least one answer");
  }
  std::lock_guard lock(state_->exchanges.mutex);
  state_->exchanges.scripts[{method, path}] = Exchanges::Script{std::move(answers), 0};
}

std::vector<RecordedRequest> BackendDouble::requests() const {
  std::lock_guard lock(state_->exchanges.mutex);
  return state_->exchanges.recorded;
}

std::vector<RecordedRequest> BackendDouble::requests_to(const std::string& path) const {
  std::lock_guard lock(state_->exchanges.mutex);
  std::vector<RecordedRequest> matching;
  for (const auto& request : state_->exchanges.recorded) {
    if (request.path == path) {
      matching.push_back(request);
    }
  }
  return matching;
}

void BackendDouble::clear_requests() {
  std::lock_guard lock(state_->exchanges.mutex);
  state_->exchanges.recorded.clear();
}

bool BackendDouble::wait_for_requests(const std::string& path, std::size_t count,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->exchanges.mutex);
  return state_->exchanges.changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(
               state_->exchanges.recorded.begin(), state_->exchanges.recorded.end(),
               [&](const RecordedRequest& request) { return request.path == path; })) >= count;
  });
}

void BackendDouble::start_chaos(ChaosSettings settings) {
  std::lock_guard lock(state_->exchanges.mutex);
  state_->exchanges.random.seed(settings.seed);
  state_->exchanges.chaos = std::move(settings);
}

void BackendDouble::stop_chaos() {
  std::lock_guard lock(state_->exchanges.mutex);
  state_->exchanges.chaos.reset();
}

bool BackendDouble::chaos_running() const {
  std::lock_guard lock(state_->exchanges.mutex);
  return state_->exchanges.chaos.has_value();
}

ChaosCounts BackendDouble::counts() const {
  std::lock_guard lock(state_->exchanges.mutex);
  return state_->exchanges.counts;
}

bool BackendDouble::wait_until_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->exchanges.mutex);
  return state_->exchanges.changed.wait_for(lock, timeout,
                                            [&] { return state_->exchanges.busy == 0; });
}

void BackendDouble::go_down() {
  if (!state_->session) {
    return;
  }
  state_->session.reset();  // closes the listening socket and ends every connection
  state_->reserve_fd = reserve_port(state_->port);
}

void BackendDouble::come_back() {
  if (state_->session) {
    return;
  }
  if (state_->reserve_fd != kNoSocket) {
    sockets::close_socket(state_->reserve_fd);
    state_->reserve_fd = kNoSocket;
  }
  state_->session = std::make_unique<Session>(state_->exchanges, open_listener(state_->port));
}

bool BackendDouble::is_up() const {
  return state_->session != nullptr;
}

}  // namespace halvenor::testing
