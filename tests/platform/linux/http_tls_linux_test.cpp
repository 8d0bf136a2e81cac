// The libcurl client against a TLS server on 127.0.0.1 (cpp-httplib with OpenSSL, which only the
// Linux build has): a certificate nobody vouches for is refused before anything is sent.

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http.h"
#include "support/bounded_wait.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

namespace halvenor {
namespace {

using platform::HttpRequest;
using namespace std::chrono_literals;

std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

TEST(HttpTlsTest, UntrustedCertificateIsRefused) {
  testing::TempDir dir;
  testing::write_file(dir / "cert.pem", testing::kLoopbackCertificate);
  testing::write_file(dir / "key.pem", testing::kLoopbackKey);

  httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
  ASSERT_TRUE(server.is_valid());
  std::atomic<int> handled{0};
  server.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    ++handled;
    response.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listener([&] { server.listen_after_bind(); });
  for (int i = 0; i < 500 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(10ms);
  }

  HttpRequest sent;
  sent.url = "https://127.0.0.1:" + std::to_string(port) + "/api/agent/policy";
  sent.timeout_seconds = 5;
  auto result = platform::make_http_client()->send(sent);

  server.stop();
  // A server that had not started listening when stop() came would listen for good.
  testing::join_within(listener, "the TLS server");
  ASSERT_FALSE(result.ok());
  EXPECT_NE(lowercase(result.error()).find("certificate"), std::string::npos) << result.error();
  EXPECT_EQ(handled.load(), 0);
}

}  // namespace
}  // namespace halvenor
