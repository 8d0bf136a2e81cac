// A stand-in backend for measuring the agent from outside: the test double, scripted with
// the answers of a healthy backend in dry-run mode so that the agent never locks the desktop.
// Prints its URL as the first line of standard output, then serves until standard input
// closes or SIGTERM/SIGINT arrives; on the way out it writes to standard error how many
// requests it saw, per method and path.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "support/backend_double.h"

namespace {

using halvenor::testing::BackendDouble;

void script_healthy_backend(BackendDouble& backend) {
  backend.answer("POST", "/api/agent/register",
                 {200, R"({"data": {"device_id": "bench-device"}})"});
  backend.answer(
      "GET", "/api/agent/policy",
      {200, R"({"data": {"daily_limit": 120, "dry_run": true, "is_in_allowed_period": true, )"
            R"("is_over_limit": false, "remaining_minutes": 60}})"});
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

}  // namespace

int main() {
  // Blocked before any thread starts, so that every thread inherits the mask and the signals
  // wait for sigwait() below instead of killing the process before the summary is written.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    BackendDouble backend;
    script_healthy_backend(backend);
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
