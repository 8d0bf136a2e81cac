#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http.h"

namespace halvenor::platform {
namespace {

// Enough for any sane chain of redirects, small enough to stop a loop quickly.
constexpr long kMaxRedirects = 10;
// Both for the first request and for every redirect: nothing but plain and secure HTTP.
constexpr const char* kAllowedProtocols = "http,https";

// curl_global_init is not thread-safe and must run before the first handle; its outcome is kept
// so that every later request can report a failed start instead of using a broken library.
CURLcode global_init_result() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// libcurl would guess "http://" for a URL without a scheme and happily contact whatever host it
// then finds; a request must name its scheme and host itself, so this is checked before any
// handle exists and a bad URL never leads to traffic.
std::optional<std::string> url_problem(const std::string& url) {
  if (url.empty()) {
    return "no URL given";
  }
  if (has_line_break(url)) {
    return "bad URL: it contains a line break";
  }
  // libcurl skips surplus slashes, reading "http:///api/x" as the host "api"; a URL whose
  // authority is empty names no server, so it is refused here instead.
  const std::size_t authority = url.find("://");
  if (authority == std::string::npos || authority + 3 >= url.size() || url[authority + 3] == '/' ||
      url[authority + 3] == '\\') {
    return "bad URL: no scheme or no host";
  }
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) {
    return "out of memory while checking the URL";
  }
  // Without CURLU_GUESS_SCHEME / CURLU_DEFAULT_SCHEME a URL lacking "scheme://" is rejected.
  if (CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
      code != CURLUE_OK) {
    return std::string("bad URL: ") + curl_url_strerror(code);
  }
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return "bad URL: no scheme";
  }
  CurlString scheme(raw);
  if (std::string_view(scheme.get()) != "http" && std::string_view(scheme.get()) != "https") {
    return "bad URL: only http and https are supported";
  }
  raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr) {
    return "bad URL: no host";
  }
  CurlString host(raw);
  if (*host == '\0') {
    return "bad URL: no host";
  }
  return std::nullopt;
}

// Where the answer's body goes. Exceptions must not unwind through libcurl's C frames, so they
// are parked here and rethrown once curl_easy_perform has returned.
struct Sink {
  const std::function<bool(std::string_view)>* on_chunk = nullptr;
  bool cancelled = false;
  std::exception_ptr exception;
};

size_t receive(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t length = size * count;
  try {
    if (!(*sink->on_chunk)(std::string_view(data, length))) {
      sink->cancelled = true;
      return 0;  // anything but `length` makes libcurl abort with CURLE_WRITE_ERROR
    }
  } catch (...) {
    sink->exception = std::current_exception();
    return 0;
  }
  return length;
}

std::string curl_failure(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0' && text != detail) {
    std::string extra(detail);
    while (!extra.empty() && (extra.back() == '\n' || extra.back() == '\r')) {
      extra.pop_back();
    }
    text += " (" + extra + ")";
  }
  return text;
}

// The caller's single time-out covers two things libcurl handles separately: how long to wait
// for the connection, and how long the exchange may stall. The stall check is an average over
// whole seconds, so it is rounded up. A cap on the whole transfer comes only with a deadline
// (`send`): a large download on a slow line must be allowed to finish as long as it keeps moving.
struct Timeouts {
  long connect_ms;
  long stall_seconds;
};

Timeouts timeouts_for(double seconds) {
  constexpr double kLongest = 24.0 * 60 * 60;  // keeps the conversions below in range
  if (!(seconds > 0)) {
    seconds = 0.001;  // a zero or negative time-out (or NaN) fails fast rather than never
  }
  seconds = std::min(seconds, kLongest);
  Timeouts result;
  result.connect_ms = std::max(1L, static_cast<long>(std::llround(seconds * 1000)));
  result.stall_seconds = std::max(1L, static_cast<long>(std::ceil(seconds)));
  return result;
}

class CurlHttpClient final : public ExchangingHttpClient {
 public:
  CurlHttpClient() = default;
  explicit CurlHttpClient(std::filesystem::path authorities)
      : authorities_(std::move(authorities)) {}

 private:
  // When not empty, the only certificate authorities trusted instead of the system's.
  std::filesystem::path authorities_;

  Result<HttpResponse> exchange(const HttpRequest& request,
                                const std::function<bool(std::string_view)>& on_chunk,
                                Deadline deadline) override {
    if (CURLcode code = global_init_result(); code != CURLE_OK) {
      return Result<HttpResponse>::failure("HTTP library failed to start: " +
                                           std::string(curl_easy_strerror(code)));
    }
    if (auto problem = url_problem(request.url)) {
      return Result<HttpResponse>::failure(*problem);
    }
    if (request.method.empty() || request.method.find_first_of(" \t\r\n") != std::string::npos) {
      return Result<HttpResponse>::failure("bad HTTP method");
    }

    // Header values may carry credentials: a bad header is refused without quoting it.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&headers](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) {
        return false;
      }
      (void)headers.release();  // `grown` now owns the old list
      headers.reset(grown);
      return true;
    };
    for (const auto& [name, value] : request.headers) {
      if (name.empty() || has_line_break(name) || has_line_break(value) ||
          name.find(':') != std::string::npos) {
        return Result<HttpResponse>::failure("bad request header");
      }
      // "Name:" alone would make libcurl drop the header; "Name;" sends it with an empty value.
      if (!add_header(value.empty() ? name + ";" : name + ": " + value)) {
        return Result<HttpResponse>::failure("out of memory while building the request");
      }
    }
    // libcurl would otherwise hold back larger bodies for a "100 Continue" that some servers
    // never send, costing a second per request.
    if (!add_header("Expect:")) {
      return Result<HttpResponse>::failure("out of memory while building the request");
    }

    char error_buffer[CURL_ERROR_SIZE];
    error_buffer[0] = '\0';
    HttpResponse response;
    Sink sink;
    sink.on_chunk = &on_chunk;
    const Timeouts timeouts = timeouts_for(request.timeout_seconds);

    // A fresh handle per request: no connection, cookie or setting outlives the call, and
    // concurrent calls from several threads never share anything. Declared after everything it
    // points to, so it is cleaned up first.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
      return Result<HttpResponse>::failure("could not create an HTTP request handle");
    }
    CURL* handle = easy.get();

    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    if (!authorities_.empty()) {
      curl_easy_setopt(handle, CURLOPT_CAINFO, authorities_.c_str());
      curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    // The path goes out byte for byte: "//api/x" or "/a/../b" must reach the server unchanged.
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Several threads send at once; libcurl must not use signals (SIGALRM) for its time-outs.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeouts.connect_ms);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, timeouts.stall_seconds);
    if (deadline) {
      // Covers every stage, the head included: a trickle of one byte a second never counts as
      // a stall.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(left.count())));
    }
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &receive);

    const std::string& method = request.method;
    const bool has_body = !request.body.empty();
    if (method == "POST" || has_body) {
      // POSTFIELDS with an explicit size sends the bytes exactly (NULs and UTF-8 included) with
      // a Content-Length, rather than chunked or cut at the first NUL.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      if (method != "POST") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
    } else if (method == "GET") {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      // A HEAD answer announces a length it never sends; NOBODY stops libcurl waiting for it.
      curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(handle);
    if (sink.exception) {
      std::rethrow_exception(sink.exception);
    }
    if (sink.cancelled) {
      return Result<HttpResponse>::failure("download cancelled");
    }
    if (code != CURLE_OK) {
      return Result<HttpResponse>::failure(curl_failure(code, error_buffer));
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) {
      return Result<HttpResponse>::failure("no HTTP status in the answer");
    }
    response.status = static_cast<int>(status);
    return Result<HttpResponse>::success(std::move(response));
  }
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client() {
  return std::make_unique<CurlHttpClient>();
}

std::unique_ptr<HttpClient> make_http_client_trusting(const std::filesystem::path& authorities) {
  return std::make_unique<CurlHttpClient>(authorities);
}

}  // namespace halvenor::platform
