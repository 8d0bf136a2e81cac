/*
 * Gives the fuzz targets a check that aborts, one folder per process for their files, and an HTTP
 * client that answers from a script. The shared objects are function-local statics built on first
 * use: connected_config needs agent_files, whose platform in turn needs the scratch folder. They
 * live until the process ends, so the scripted answers, the recorded requests and the
 * configuration carry over from one input to the next unless a target resets them.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "backend/policy_sync.h"
#include "base/logging.h"
#include "base/text.h"
#include "platform/linux/linux_platform.h"

namespace halvenor::fuzzing {

void require(bool holds, std::string_view what) {
  require(holds, what, {});
}

void require(bool holds, std::string_view what, std::string_view detail) {
  if (holds) {
    return;
  }
  // A string_view need not end in a null byte, so the length is passed along with the pointer.
  std::fprintf(stderr, "\n*** FUZZ CHECK FAILED: %.*s\n", static_cast<int>(what.size()),
               what.data());
  if (!detail.empty()) {
    const std::string shown = log_excerpt(detail, 2000);
    std::fprintf(stderr, "*** %s\n", shown.c_str());
  }
  // abort runs no atexit handlers, so the scratch folder stays on disk after a failed check.
  std::abort();
}

namespace {

std::filesystem::path make_scratch_folder() {
  std::error_code error;
  std::filesystem::path base = "/dev/shm";
  if (!std::filesystem::is_directory(base, error)) {
    base = std::filesystem::temp_directory_path();
  }
  std::filesystem::path folder = base / ("halvenor-fuzz-" + std::to_string(::getpid()));
  // Process ids are reused, so a folder left by an earlier run under the same id is emptied out
  // first. Its errors are ignored, while create_directories throws on failure.
  std::filesystem::remove_all(folder, error);
  std::filesystem::create_directories(folder);
  return folder;
}

void remove_scratch_folder() {
  std::error_code error;
  std::filesystem::remove_all(scratch_folder(), error);
}

}  // namespace

const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    std::filesystem::path made = make_scratch_folder();
    return made;
  }();
  // Registered after `folder` is built, because exit handlers and static destructors run in
  // reverse order: the handler still finds the path alive. Statics finished later, such as the one
  // in agent_files, are destroyed before the folder is removed.
  static const bool cleanup_registered = [] { return std::atexit(remove_scratch_folder) == 0; }();
  (void)cleanup_registered;
  return folder;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write that fails only then still shows in the stream state
  // checked next.
  out.close();
  require(static_cast<bool>(out), "the fuzz input could not be written to a file");
}

std::string read_bytes(const std::filesystem::path& path) {
  // A file that is missing or cannot be opened reads as empty text, without an error.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void remove_file(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
}

namespace {

// The agent's log lines name outside text only through log_excerpt or quoted_literal, which
// escape line breaks and cut it to an excerpt; a record that breaks either promise is a fault.
class CheckingSink final : public logging::Sink {
 public:
  void write(const logging::Record& record) override {
    for (const std::string* text : {&record.message, &record.detail}) {
      require(text->find_first_of("\r\n") == std::string::npos, "a log record holds a line break",
              *text);
      require(text->size() < 2500, "a log record is longer than an excerpt", *text);
    }
  }
};

}  // namespace

void quiet_checked_logging() {
  logging::configure(logging::Level::debug, {std::make_shared<CheckingSink>()});
}

void ScriptedHttp::reset() {
  // The fallback returns to its default as well, a 200 with no body, so a target must script its
  // answers after this call.
  answers_.clear();
  fallback_ = Answer{};
  requests_.clear();
}

void ScriptedHttp::answer(std::string path, Answer answer) {
  // Answers are appended and the first match wins, so a second answer for the same path has no
  // effect until reset.
  answers_.emplace_back(std::move(path), std::move(answer));
}

Result<platform::HttpResponse> ScriptedHttp::send(const platform::HttpRequest& request) {
  // Recorded before an answer is chosen, so requests that fail are in the list too.
  requests_.push_back(request);
  const Answer* chosen = &fallback_;
  for (const auto& [path, answer] : answers_) {
    if (request.url == std::string(BACKEND) + path) {
      chosen = &answer;
      break;
    }
  }
  // Only `fails` gives a failed result; an HTTP error such as 503 is a success that carries its
  // status.
  if (chosen->fails) {
    return Result<platform::HttpResponse>::failure("Could not connect to the backend");
  }
  return Result<platform::HttpResponse>::success({chosen->status, chosen->body});
}

Result<platform::HttpResponse> ScriptedHttp::download(
    const platform::HttpRequest& request, const std::function<bool(std::string_view)>& on_chunk) {
  auto answer = send(request);
  if (!answer) {
    return answer;
  }
  // The body arrives as a single chunk whatever the status, even when it is empty. The response
  // returned afterwards has no body, since the callback has already had it.
  if (!on_chunk(answer.value().body)) {
    return Result<platform::HttpResponse>::failure("the transfer was aborted");
  }
  return Result<platform::HttpResponse>::success({answer.value().status, ""});
}

namespace {

std::unique_ptr<platform::SecretProtector> secret_protector() {
  return std::make_unique<platform::LinuxSecretProtector>(scratch_folder() / "secret.key");
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list. `services` is
// declared last, so `secrets` is already set when it is dereferenced here; moving `services` up in
// the struct would break that.
FuzzPlatform::FuzzPlatform()
    : secrets(secret_protector()), services{clock,    processes,   workstation, single_instance,
                                            *secrets, hardware_id, http,        notifier,
                                            tray,     shares,      launcher} {
  const std::filesystem::path uuid_file = scratch_folder() / "product_uuid";
  write_bytes(uuid_file, std::string(HARDWARE_ID) + "\n");
  platform::HardwareIdMethod method;
  method.form = platform::HardwareIdMethod::Form::uuid_file;
  method.file = uuid_file;
  hardware_id.set_methods({method});
  // The key is made now, once, so that no input pays for it.
  require(secrets->protect("key").ok(), "the secret key could not be made");
}

AgentFiles::AgentFiles() : folder(scratch_folder() / "config") {
  // Targets that go through agent_files get the checked logging from here and need not set it up
  // themselves.
  quiet_checked_logging();
  std::filesystem::create_directories(folder);
}

AgentFiles& agent_files() {
  static AgentFiles files;
  return files;
}

AgentConfig& connected_config() {
  static AgentConfig config(agent_files().platform.services, agent_files().folder);
  // The static's initialiser makes the connection and the two settings happen on the first call
  // only; later calls do not restore values that a target has changed.
  static const bool connected = [] {
    connect_to_backend(config, agent_files().platform.services);
    config.backend_url.set(BACKEND);
    config.target_username.set("kid");
    return true;
  }();
  (void)connected;
  return config;
}

}  // namespace halvenor::fuzzing
