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
  // Self-signed for 127.0.0.1 (valid 2000-2100). The name matches, so only the check of who
  // signed it can refuse the connection.
  static constexpr char kCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBXDCCAQKgAwIBAgIBATAKBggqhkjOPQQDAjAUMRIwEAYDVQQDDAkxMjcuMC4w
LjEwIBcNMDAwMTAxMDAwMDAwWhgPMjEwMDAxMDEwMDAwMDBaMBQxEjAQBgNVBAMM
CTEyNy4wLjAuMTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABFHplhCFcn1tG79I
oiHudjXBAsZTivKqDkQiwEB0lqmq0axJByHDv1aceH4iTK/v9LZR2DJFwHq7CmII
Z4622XWjQzBBMA8GA1UdEQQIMAaHBH8AAAEwDwYDVR0TAQH/BAUwAwEB/zAdBgNV
HQ4EFgQUm+PfdGTh3hb0PiyLU1x/x1jgVa0wCgYIKoZIzj0EAwIDSAAwRQIhAK8W
D9gDXeXyRH9sI6bvpyQp3BXWnW8QBBaOVmXQoyXmAiAncJaeqkbcbkluBckZ8gDg
P2LY4zD1PtO1F2pxOT26kA==
-----END CERTIFICATE-----
)";
  static constexpr char kKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgdTJpRMer1XUTiM3G
BfqmpZYNkIlzaGQbpBSmMqH8ORuhRANCAARR6ZYQhXJ9bRu/SKIh7nY1wQLGU4ry
qg5EIsBAdJapqtGsSQchw79WnHh+Ikyv7/S2UdgyRcB6uwpiCGeOttl1
-----END PRIVATE KEY-----
)";
  testing::TempDir dir;
  testing::write_file(dir / "cert.pem", kCertificate);
  testing::write_file(dir / "key.pem", kKey);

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
