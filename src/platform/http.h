#pragma once

#include <functional>
#include <memory>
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
  // Applies to establishing the connection and to each wait for more of the answer.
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
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
  // Streams the answer's body to `on_chunk` piece by piece instead of keeping it; returning
  // false from `on_chunk` aborts the transfer (a failure). The response's body stays empty.
  virtual Result<HttpResponse> download(const HttpRequest& request,
                                        const std::function<bool(std::string_view)>& on_chunk) = 0;
};

// Both systems' clients do one exchange for both operations: a body collected into the response
// (`on_chunk` null) or streamed to `on_chunk`.
class ExchangingHttpClient : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest& request) final { return exchange(request, nullptr); }
  Result<HttpResponse> download(const HttpRequest& request,
                                const std::function<bool(std::string_view)>& on_chunk) final {
    return exchange(request, &on_chunk);
  }

 protected:
  virtual Result<HttpResponse> exchange(const HttpRequest& request,
                                        const std::function<bool(std::string_view)>* on_chunk) = 0;
};

// The HTTP client of the OS this build targets.
std::unique_ptr<HttpClient> make_http_client();

}  // namespace halvenor::platform
