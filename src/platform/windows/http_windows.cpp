#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide_text.h"

namespace halvenor::platform {
namespace {

// Enough for any sane chain of redirects, small enough to stop a loop quickly.
constexpr DWORD kMaxRedirects = 10;

// WinHTTP's handles (sessions, connections, requests) close through a function of their own.
struct CloseInternetHandle {
  bool operator()(HINTERNET handle) const { return WinHttpCloseHandle(handle) != 0; }
};
using InternetHandle = BasicHandle<CloseInternetHandle>;

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// WinHTTP's own error codes have no system message text; the ones a user may meet get a plain
// description here, and every text keeps the code. Some WinHTTP builds (Wine's) pass on the
// socket's error instead of their own, so those are described too.
std::string winhttp_error_text(DWORD code) {
  const char* what = nullptr;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      what = "timed out";
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      what = "cannot connect to the server";
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
    case WSAECONNABORTED:
      what = "the connection to the server was broken";
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      what = "the server name could not be resolved";
      break;
    case ERROR_WINHTTP_INVALID_URL:
      what = "bad URL";
      break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      what = "bad URL: only http and https are supported";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      what = "the server's answer is not valid HTTP";
      break;
    case ERROR_WINHTTP_REDIRECT_FAILED:
      what = "a redirect could not be followed (too many, or from https to http)";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
      what = "the secure connection failed (certificate or TLS error)";
      break;
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      what = "the server's certificate is not issued by a trusted authority";
      break;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      what = "the server's certificate is for another name";
      break;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      what = "the server's certificate has expired or is not yet valid";
      break;
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      what = "the server's certificate has been revoked";
      break;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      what = "the secure connection could not be set up";
      break;
    default:
      break;
  }
  const bool winhttp_code = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
  const std::string number = (winhttp_code ? "WinHTTP error " : "error ") + std::to_string(code);
  if (what != nullptr) {
    return std::string(what) + " (" + number + ")";
  }
  return winhttp_code ? number : win32_error_text(code);
}

Result<HttpResponse> winhttp_failure(DWORD code) {
  return Result<HttpResponse>::failure(winhttp_error_text(code));
}

// Both the connection and every wait for more of the answer get the caller's time-out. WinHTTP
// reads 0 as "wait forever", so a zero or negative time-out (or NaN) becomes the shortest one
// rather than that.
int timeout_milliseconds(double seconds) {
  constexpr double kLongest = 24.0 * 60 * 60;
  if (!(seconds > 0)) {
    return 1;
  }
  seconds = std::min(seconds, kLongest);
  return std::max(1, static_cast<int>(std::llround(seconds * 1000)));
}

struct Target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path_and_query;
};

// WinHTTP would read a URL without a scheme or host in its own way; a request must name both,
// so this is checked before any handle exists and a bad URL never leads to traffic.
std::optional<std::string> url_problem(const std::string& url) {
  if (url.empty()) {
    return "no URL given";
  }
  if (has_line_break(url)) {
    return "bad URL: it contains a line break";
  }
  // The path goes out without escaping, so a blank or a control character would end up raw in
  // the request line.
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
    return "bad URL: it contains a blank or a control character";
  }
  const std::size_t authority = url.find("://");
  if (authority == std::string::npos || authority + 3 >= url.size() || url[authority + 3] == '/' ||
      url[authority + 3] == '\\') {
    return "bad URL: no scheme or no host";
  }
  return std::nullopt;
}

Result<Target> target_of(const std::string& url) {
  using R = Result<Target>;
  if (auto problem = url_problem(url)) {
    return R::failure(*problem);
  }
  const std::wstring wide = to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // -1 lengths: point into `wide` instead of copying.
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    const DWORD error = GetLastError();
    if (error == ERROR_WINHTTP_UNRECOGNIZED_SCHEME) {
      return R::failure("bad URL: only http and https are supported");
    }
    return R::failure("bad URL: " + winhttp_error_text(error));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return R::failure("bad URL: only http and https are supported");
  }
  Target target;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.host.assign(parts.lpszHostName != nullptr ? parts.lpszHostName : L"",
                     parts.dwHostNameLength);
  if (target.host.empty()) {
    return R::failure("bad URL: no host");
  }
  target.port = parts.nPort;
  // The path and query go out as written ("//api/x" and "/a/../b" included), so they are taken
  // from the URL itself rather than from WinHTTP's pieces; a fragment is for the client and
  // never sent.
  const std::string_view after_scheme = std::string_view(url).substr(url.find("://") + 3);
  std::string_view path =
      after_scheme.substr(std::min(after_scheme.find_first_of("/?#"), after_scheme.size()));
  path = path.substr(0, path.find('#'));
  target.path_and_query = to_wide(path);
  if (target.path_and_query.empty() || target.path_and_query.front() != L'/') {
    target.path_and_query.insert(0, L"/");
  }
  return R::success(std::move(target));
}

// A session of its own per request: no connection, cookie or setting outlives the call, and
// concurrent calls from several threads never share anything.
HINTERNET open_session() {
  // Automatic proxy detection where the system has it (Windows 8.1 on); else the WinHTTP
  // proxy setting.
  if (HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)) {
    return session;
  }
  return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                     WINHTTP_NO_PROXY_BYPASS, 0);
}

class WinHttpClient final : public ExchangingHttpClient {
 private:
  Result<HttpResponse> exchange(const HttpRequest& request,
                                const std::function<bool(std::string_view)>& on_chunk,
                                Deadline deadline) override {
    using R = Result<HttpResponse>;
    auto target = target_of(request.url);
    if (!target) {
      return R::failure(target.error());
    }
    if (request.method.empty() || request.method.find_first_of(" \t\r\n") != std::string::npos) {
      return R::failure("bad HTTP method");
    }
    // Header values may carry credentials: a bad header is refused without quoting it.
    std::wstring headers;
    for (const auto& [name, value] : request.headers) {
      if (name.empty() || has_line_break(name) || has_line_break(value) ||
          name.find(':') != std::string::npos) {
        return R::failure("bad request header");
      }
      headers += to_wide(name) + L": " + to_wide(value) + L"\r\n";
    }
    if (request.body.size() > std::numeric_limits<DWORD>::max()) {
      return R::failure("the request body is too large");
    }

    InternetHandle session(open_session());
    if (!session) {
      return winhttp_failure(GetLastError());
    }
    const int timeout = timeout_milliseconds(request.timeout_seconds);
    // With a deadline no single wait may run past it; WinHTTP has no limit of its own on the
    // whole exchange, so each wait is shortened to what is left, and the deadline is checked
    // again between reads (a trickle of one byte a second never lets one wait run out).
    const auto wait_limit = [&]() -> std::optional<int> {
      if (!deadline) {
        return timeout;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::nullopt;
      }
      return static_cast<int>(std::min<long long>(timeout, left.count()));
    };
    const auto timed_out = [] { return winhttp_failure(ERROR_WINHTTP_TIMEOUT); };
    const auto first_wait = wait_limit();
    if (!first_wait) {
      return timed_out();
    }
    if (!WinHttpSetTimeouts(session.get(), *first_wait, *first_wait, *first_wait, *first_wait)) {
      return winhttp_failure(GetLastError());
    }
    InternetHandle connection(
        WinHttpConnect(session.get(), target.value().host.c_str(), target.value().port, 0));
    if (!connection) {
      return winhttp_failure(GetLastError());
    }
    const DWORD flags = (target.value().secure ? WINHTTP_FLAG_SECURE : 0) |
                        WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    InternetHandle handle(WinHttpOpenRequest(
        connection.get(), to_wide(request.method).c_str(), target.value().path_and_query.c_str(),
        nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!handle) {
      return winhttp_failure(GetLastError());
    }
    // The wait for the answer's head is a time-out of its own (90 seconds unless set), which
    // WinHttpSetTimeouts leaves alone. It is set before the request goes out: Wine's WinHTTP
    // does not apply a later change to it.
    DWORD head_timeout = static_cast<DWORD>(*first_wait);
    WinHttpSetOption(handle.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_timeout,
                     sizeof head_timeout);
    DWORD redirects = kMaxRedirects;
    WinHttpSetOption(handle.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                     sizeof redirects);
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(handle.get(), headers.c_str(), static_cast<DWORD>(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      return winhttp_failure(GetLastError());
    }

    const DWORD body_size = static_cast<DWORD>(request.body.size());
    void* body = body_size > 0 ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA;
    if (!WinHttpSendRequest(handle.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, body_size,
                            body_size, 0) ||
        !WinHttpReceiveResponse(handle.get(), nullptr)) {
      return winhttp_failure(GetLastError());
    }

    DWORD status = 0;
    DWORD status_size = sizeof status;
    if (!WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size,
                             WINHTTP_NO_HEADER_INDEX) ||
        status == 0) {
      return R::failure("no HTTP status in the answer");
    }

    HttpResponse response;
    response.status = static_cast<int>(status);
    std::string buffer(65536, '\0');
    for (;;) {
      const auto wait = wait_limit();
      if (!wait) {
        return timed_out();
      }
      DWORD receive_timeout = static_cast<DWORD>(*wait);
      WinHttpSetOption(handle.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &receive_timeout,
                       sizeof receive_timeout);
      // Asked first how much has arrived, then only that much is read: a read of a whole
      // buffer may wait (in Wine's WinHTTP) until the buffer is full, which a trickle never
      // lets time out, and the deadline above would not be looked at again.
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(handle.get(), &available)) {
        return winhttp_failure(GetLastError());
      }
      if (available == 0) {
        break;  // the end of the answer
      }
      DWORD count = 0;
      if (!WinHttpReadData(handle.get(), buffer.data(),
                           std::min(available, static_cast<DWORD>(buffer.size())), &count)) {
        return winhttp_failure(GetLastError());
      }
      if (count == 0) {
        break;
      }
      if (!on_chunk(std::string_view(buffer.data(), count))) {
        return R::failure("download cancelled");
      }
    }
    return R::success(std::move(response));
  }
};

}  // namespace

std::unique_ptr<HttpClient> make_http_client() {
  return std::make_unique<WinHttpClient>();
}

}  // namespace halvenor::platform
