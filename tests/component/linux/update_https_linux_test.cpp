// The release server over HTTPS (cpp-httplib with OpenSSL, which only the Linux build has), its
// certificate from an authority the client is told to trust: the manifest, the installer and its
// signature come over TLS, and a client that does not trust the authority reads nothing.

#include <httplib.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/bounded_wait.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/release_files.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"
#include "update/update_sources.h"

namespace halvenor {
namespace {

using namespace std::chrono_literals;

// Files on a TLS server on 127.0.0.1, by path.
class TlsReleaseServer {
 public:
  TlsReleaseServer(const std::filesystem::path& folder, std::map<std::string, std::string> files)
      : files_(std::move(files)) {
    testing::write_file(folder / "cert.pem", testing::kLoopbackCertificate);
    testing::write_file(folder / "key.pem", testing::kLoopbackKey);
    server_ = std::make_unique<httplib::SSLServer>((folder / "cert.pem").c_str(),
                                                   (folder / "key.pem").c_str());
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      const auto found = files_.find(request.path);
      if (found == files_.end()) {
        response.status = 404;
        return;
      }
      response.set_content(found->second, "application/octet-stream");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    testing::wait_until([this] { return server_->is_running(); });
  }
  ~TlsReleaseServer() {
    server_->stop();
    testing::join_within(listener_, "the TLS release server");
  }

  bool valid() const { return server_->is_valid() && port_ > 0; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  std::map<std::string, std::string> files_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread listener_;
};

class UpdateHttpsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::FakePlatform platform;
  testing::LogCapture log;
  ReleaseKeyPair keys = testing::new_release_keys();
  std::string installer = testing::noise_bytes(70000);  // more than one 64 KiB piece
};

TEST_F(UpdateHttpsTest, AVerifiedInstallerComesOverTls) {
  const std::string name = "Halvenor_Setup-1.0.2.exe";
  TlsReleaseServer server(
      dir.path(),
      {{"/rel/latest.json", write_release_manifest("1.0.2", name, testing::sha256_of(installer))},
       {"/rel/" + name, installer},
       {"/rel/" + name + ".sig", testing::signature_of(installer, keys.secret_key)}});
  ASSERT_TRUE(server.valid());
  auto trusting = platform::make_http_client_trusting(dir / "cert.pem");
  UpdateServices services{*trusting, platform.processes, platform.shares, keys.public_key};
  HttpSource source(server.url() + "/rel/", services);

  const std::optional<UpdateCandidate> candidate = source.get_latest("1.0.1");
  ASSERT_TRUE(candidate) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(candidate->location, server.url() + "/rel/" + name);
  const std::optional<ReleaseManifest> manifest = source.latest_manifest();
  ASSERT_TRUE(manifest && manifest->sha256);
  EXPECT_TRUE(source.download(candidate->location, dir / ("hv_update_" + name), *manifest->sha256));
  EXPECT_EQ(testing::read_file(dir / ("hv_update_" + name)), installer);
}

TEST_F(UpdateHttpsTest, AServerNobodyVouchesForIsAnUnavailableSource) {
  TlsReleaseServer server(dir.path(),
                          {{"/rel/latest.json", R"({"version": "9.0.0", "filename": "x.exe"})"}});
  ASSERT_TRUE(server.valid());
  UpdateServices services{*platform.http, platform.processes, platform.shares, keys.public_key};
  HttpSource source(server.url() + "/rel", services);

  EXPECT_FALSE(source.get_latest("1.0.1"));
  EXPECT_EQ(source.last_outcome(), NoCandidate::unavailable);
  EXPECT_TRUE(log.contains("[update] HTTP manifest fetch failed for '" + server.url() + "/rel': "));
}

}  // namespace
}  // namespace halvenor
