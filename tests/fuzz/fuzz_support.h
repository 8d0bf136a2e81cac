#pragma once

// What every fuzz target shares: a fixed scratch folder per process, a log sink that holds each
// record to the log's rules, an HTTP client that answers what the target scripts, and the
// platform built from fakes around them. Nothing here keeps state from one input to the next
// that a target does not reset itself.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/agent_config.h"
#include "platform/http.h"
#include "platform/platform.h"
#include "support/fakes.h"

namespace halvenor::fuzzing {

// Ends the run with a report libFuzzer counts as a crash when `holds` is false.
void require(bool holds, std::string_view what);
void require(bool holds, std::string_view what, std::string_view detail);

// The fuzz input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder made once per process (on a memory file system when there is one, so that the
// files the readers take are cheap to rewrite) and removed when the process ends normally.
const std::filesystem::path& scratch_folder();

// Replaces the file's whole content.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
std::string read_bytes(const std::filesystem::path& path);
// Removes the file if it is there.
void remove_file(const std::filesystem::path& path);

// Sends every log record to a sink that requires what the log promises about outside text: no
// record breaks a line, and none carries more than an excerpt. Called once per process.
void quiet_checked_logging();

// An HTTP client whose answers the target scripts: one answer per path (the part of the URL
// after the backend address), or the fallback for every other path.
class ScriptedHttp final : public platform::HttpClient {
 public:
  struct Answer {
    bool fails = false;  // no connection at all
    int status = 200;
    std::string body;
  };

  void reset();
  void answer(std::string path, Answer answer);
  void fallback(Answer answer) { fallback_ = std::move(answer); }
  const std::vector<platform::HttpRequest>& requests() const { return requests_; }

  Result<platform::HttpResponse> send(const platform::HttpRequest& request) override;
  Result<platform::HttpResponse> download(
      const platform::HttpRequest& request,
      const std::function<bool(std::string_view)>& on_chunk) override;

 private:
  std::vector<std::pair<std::string, Answer>> answers_;
  Answer fallback_;
  std::vector<platform::HttpRequest> requests_;
};

inline constexpr const char* BACKEND = "http://backend.invalid";

// The platform as the agent's components take it: fakes for the OS, the scripted HTTP client,
// the real Linux secret protector with a key of its own in the scratch folder, and a hardware
// identifier read from a file there.
struct FuzzPlatform {
  FuzzPlatform();
  testing::FakeClock clock;
  testing::FakeProcessRunner processes;
  testing::FakeWorkstation workstation;
  testing::FakeSingleInstance single_instance;
  std::unique_ptr<platform::SecretProtector> secrets;
  testing::FakeHardwareIdSource hardware_id;
  testing::FakeNotifier notifier;
  testing::FakeTray tray;
  testing::FakeNetworkShares shares;
  testing::FakeLauncher launcher;
  ScriptedHttp http;
  platform::Platform services;
};

// What the targets that read the agent's files share, made once per process: the platform, the
// checked logging, and the configuration folder in the scratch folder, created.
struct AgentFiles {
  AgentFiles();
  FuzzPlatform platform;
  std::filesystem::path folder;
};
AgentFiles& agent_files();

// The agent's configuration in the agent files' folder, connected to the scripted backend as a
// registered device's is (target user "kid"), for the targets whose readers send through the
// backend client. Made once per process.
AgentConfig& connected_config();

// The hardware identifier FuzzPlatform's file holds.
inline constexpr const char* HARDWARE_ID = "4c4c4544-0042-3510-8052-b4c04f4e4d32";

}  // namespace halvenor::fuzzing
