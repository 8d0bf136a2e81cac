#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace halvenor::platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;                                          // sent as it is when not empty
  // Applies to establishing the connection and to each wait for more of the answer. `send` also
  // ends the whole exchange after WHOLE_EXCHANGE_TIMEOUTS times this (see below).
  double timeout_seconds = 10.0;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// An HTTP(S) client: server certificates verified, redirects followed, one connection per
// request. Any status is a response; no connection, a time-out, a bad URL or a certificate
// failure is a failure with a readable text.
class HttpClient {
 public:
  // `send` keeps the answer in memory, so it refuses one larger than this without reading the
  // rest: the backend's answers are a few hundred bytes, and a broken or hostile server must not
  // be able to make the agent hold tens of megabytes.
  static constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{1} << 20;
  // `send` fails once the whole exchange has taken this many times the request's time-out. The
  // time-out alone bounds each wait, so a server that trickles its answer a byte at a time would
  // hold the caller (an agent loop) for as long as it likes; three full time-outs still let the
  // connection, the wait for the head and a slow body each take their whole time.
  static constexpr double WHOLE_EXCHANGE_TIMEOUTS = 3.0;

  virtual ~HttpClient() = default;
  // The answer, body collected, within the two bounds above.
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
  // Streams the answer's body to `on_chunk` piece by piece instead of keeping it; returning
  // false from `on_chunk` aborts the transfer (a failure). The response's body stays empty.
  // Neither bound of `send` applies: an installer on a slow line may take as long as it keeps
  // moving.
  virtual Result<HttpResponse> download(const HttpRequest& request,
                                        const std::function<bool(std::string_view)>& on_chunk) = 0;
};

// Both systems' clients do one exchange for both operations: the body streamed to `on_chunk`.
// `send` collects it within its bounds here, once for both systems.
class ExchangingHttpClient : public HttpClient {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  Result<HttpResponse> send(const HttpRequest& request) final;
  Result<HttpResponse> download(const HttpRequest& request,
                                const std::function<bool(std::string_view)>& on_chunk) final {
    return exchange(request, on_chunk, std::nullopt);
  }

 protected:
  // Streams the body to `on_chunk` (false from it aborts: "download cancelled"). When
  // `deadline` is set, the exchange fails as timed out once it has passed, whatever stage it is
  // in.
  virtual Result<HttpResponse> exchange(const HttpRequest& request,
                                        const std::function<bool(std::string_view)>& on_chunk,
                                        Deadline deadline) = 0;
};

// The HTTP client of the OS this build targets.
std::unique_ptr<HttpClient> make_http_client();

#ifndef _WIN32
// A client that trusts only the certificate authorities in the PEM file `authorities`, instead
// of the system's: for a server with an authority of its own, such as a test's.
std::unique_ptr<HttpClient> make_http_client_trusting(const std::filesystem::path& authorities);
#endif

}  // namespace halvenor::platform
