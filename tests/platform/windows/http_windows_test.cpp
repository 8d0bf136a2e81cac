// What is particular to the WinHTTP client: time-outs WinHTTP would read as "forever", its
// error codes in the failure texts, the request line as it leaves, and https really meaning TLS.
// The exchange with the backend double is tested for every build in ../http_client_test.cpp.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "platform/http.h"
#include "support/windows/loopback_sockets.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::LoopbackSocket;
using halvenor::testing::OneRequestServer;
using halvenor::testing::unused_loopback_url;
using ::testing::Contains;
using namespace std::chrono_literals;

const std::string kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
    "Connection: close\r\n\r\n{\"ok\":true}";

// Windows reports WinHTTP's own codes; Wine's WinHTTP passes on those of the socket.
const std::vector<std::string> kTimedOut = {"timed out (WinHTTP error 12002)",
                                            "timed out (error 10060)"};
const std::vector<std::string> kRefused = {"cannot connect to the server (WinHTTP error 12029)",
                                           "cannot connect to the server (error 10061)"};

// True when a connection waits in the listener's queue.
bool connection_waiting(const LoopbackSocket& listener) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(listener.get(), &readable);
  timeval no_wait{0, 0};
  return ::select(0, &readable, nullptr, nullptr, &no_wait) == 1;
}

class WinHttpTest : public ::testing::Test {
 protected:
  Result<HttpResponse> get(const std::string& url, double timeout = 5) {
    HttpRequest request;
    request.url = url;
    request.timeout_seconds = timeout;
    return client->send(request);
  }

  std::unique_ptr<HttpClient> client = make_http_client();
};

TEST_F(WinHttpTest, ZeroNegativeOrMissingTimeOutsAreShortNotEndless) {
  // WinHTTP takes 0 as "no time-out"; the client must not pass such values through. The
  // listener takes the connection into its queue and never answers.
  for (double timeout : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(timeout);
    LoopbackSocket silent(true);
    auto answer = std::async(std::launch::async, [&] { return get(silent.url(), timeout); });
    if (answer.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after a minute";
      silent.close();  // resets the queued connection, so that the request ends
    }
    auto result = answer.get();
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(kTimedOut, Contains(result.error()));
  }
}

TEST_F(WinHttpTest, SilentServerTimesOutWithTheCode) {
  LoopbackSocket silent(true);
  auto result = get(silent.url() + "/api/agent/policy", 1);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(kTimedOut, Contains(result.error()));
}

TEST_F(WinHttpTest, RefusedConnectionSaysSoWithTheCode) {
  auto result = get(unused_loopback_url() + "/api/agent/policy");
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(kRefused, Contains(result.error()));
}

TEST_F(WinHttpTest, RequestLineKeepsEscapesAndDropsTheFragment) {
  struct Case {
    std::string path;
    std::string request_line;
  };
  const Case cases[] = {
      {"/api/agent/policy?since=a%20b&x=%2F#section",
       "GET /api/agent/policy?since=a%20b&x=%2F HTTP/1.1\r\n"},
      {"", "GET / HTTP/1.1\r\n"},
      {"?q=1", "GET /?q=1 HTTP/1.1\r\n"},
      {"//api/./x/../y", "GET //api/./x/../y HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    OneRequestServer server(kAnswer);
    auto result = get(server.url() + c.path);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().status, 200);
    EXPECT_EQ(result.value().body, "{\"ok\":true}");
    const std::string request = server.request();
    EXPECT_EQ(request.substr(0, request.find("\r\n") + 2), c.request_line) << request;
  }
}

TEST_F(WinHttpTest, HeadersAndBodyLeaveAsGiven) {
  OneRequestServer server(kAnswer);
  HttpRequest request;
  request.method = "POST";
  request.url = server.url() + "/api/agent/usage";
  request.headers = {{"X-Hardware-ID", "4c4c4544"}, {"Content-Type", "application/json"}};
  request.body = "{\"minutes\":5,\"name\":\"\xE5\xB0\x8F\xE6\x98\x8E\"}";
  auto result = client->send(request);
  ASSERT_TRUE(result.ok()) << result.error();
  const std::string sent = server.request();
  const std::size_t first = sent.find("\r\nX-Hardware-ID: 4c4c4544\r\n");
  const std::size_t second = sent.find("\r\nContent-Type: application/json\r\n");
  EXPECT_NE(first, std::string::npos) << sent;
  EXPECT_NE(second, std::string::npos) << sent;
  EXPECT_LT(first, second) << "headers out of order:\n" << sent;
  EXPECT_NE(sent.find("\r\nContent-Length: " + std::to_string(request.body.size()) + "\r\n"),
            std::string::npos)
      << sent;
  EXPECT_EQ(sent.substr(sent.find("\r\n\r\n") + 4), request.body);
}

TEST_F(WinHttpTest, UrlsWithBlanksOrControlCharactersNeverLeave) {
  LoopbackSocket listener(true);
  for (const std::string tail : {"/a b", "/a\tb",
                                 "/a\x01"
                                 "b",
                                 "/a\x7F"}) {
    SCOPED_TRACE(tail);
    auto result = get(listener.url() + tail);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "bad URL: it contains a blank or a control character");
  }
  EXPECT_FALSE(connection_waiting(listener));
}

TEST_F(WinHttpTest, HttpsSpeaksTlsEvenToAPlainServer) {
  // A plain HTTP server cannot complete the TLS handshake; had the request gone out in clear
  // text, its answer would have come back as a success.
  OneRequestServer server(kAnswer);
  const std::string url = "https://" + server.url().substr(std::string("http://").size());
  auto result = get(url + "/api/agent/policy");
  ASSERT_FALSE(result.ok()) << "status " << result.value().status;
  EXPECT_NE(result.error().find("(WinHTTP error "), std::string::npos) << result.error();
  EXPECT_EQ(server.request().rfind("GET ", 0), std::string::npos) << "plain HTTP was sent";
}

}  // namespace
}  // namespace halvenor::platform
