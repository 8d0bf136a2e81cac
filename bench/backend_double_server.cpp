// A stand-in backend for measuring the agent from outside: the test double, scripted with
// the answers of a healthy backend in dry-run mode so that the agent never locks the desktop.
// Prints its URL as the first line of standard output, then serves until standard input
// closes or SIGTERM/SIGINT arrives; on the way out it writes to standard error how many
// requests it saw, per method and path.
//   backend_double_server [--remaining-minutes N]
// N (0 to 1440, default 60) is the policy's remaining_minutes: a figure within the agent's
// reminder lead brings its overlay up.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "support/backend_double.h"

namespace {

using halvenor::testing::BackendDouble;

void script_healthy_backend(BackendDouble& backend, int remaining_minutes) {
  backend.answer("POST", "/api/agent/register",
                 {200, R"({"data": {"device_id": "bench-device"}})"});
  backend.answer(
      "GET", "/api/agent/policy",
      {200, R"({"data": {"daily_limit": 120, "dry_run": true, "is_in_allowed_period": true, )"
            R"("is_over_limit": false, "remaining_minutes": )" +
                std::to_string(remaining_minutes) + "}}"});
  backend.answer("POST", "/api/agent/heartbeat", {200, "{}"});
  backend.answer("POST", "/api/agent/usage/report", {200, "{}"});
}

void print_summary(const BackendDouble& backend) {
  std::map<std::string, int> counts;
  const auto requests = backend.requests();
  for (const auto& request : requests) {
    ++counts[request.method + " " + request.path];
  }
  std::fprintf(stderr, "requests %zu\n", requests.size());
  for (const auto& [route, count] : counts) {
    std::fprintf(stderr, "  %s %d\n", route.c_str(), count);
  }
  std::fflush(stderr);
}

// Reads the figure after --remaining-minutes; false when the arguments are not understood.
bool parse_arguments(int argc, char** argv, int& remaining_minutes) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--remaining-minutes") != 0 || i + 1 >= argc) {
      return false;
    }
    const char* text = argv[++i];
    const char* end = text + std::strlen(text);
    int value = -1;
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end || value < 0 || value > 1440) {
      return false;
    }
    remaining_minutes = value;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int remaining_minutes = 60;
  if (!parse_arguments(argc, argv, remaining_minutes)) {
    std::fprintf(stderr, "usage: %s [--remaining-minutes N]  (N a whole number, 0 to 1440)\n",
                 argv[0]);
    return 2;
  }
  // Blocked before any thread starts, so that every thread inherits the mask and the signals
  // wait for sigwait() below instead of killing the process before the summary is written.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    BackendDouble backend;
    script_healthy_backend(backend, remaining_minutes);
    std::printf("%s\n", backend.url().c_str());
    std::fflush(stdout);

    // The end of standard input (the parent going away) counts as a request to stop.
    std::thread stdin_watch([] {
      char buffer[256];
      while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    });
    stdin_watch.detach();

    int received = 0;
    sigwait(&stop_signals, &received);
    print_summary(backend);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "backend double: %s\n", e.what());
    return 1;
  }
  return 0;
}
