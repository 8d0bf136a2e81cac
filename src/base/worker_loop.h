#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/logging.h"

namespace halvenor {

// How a worker loop logs a pass that threw: one ERROR record, `prefix` followed by what the
// exception says, or by `unknown` when what was thrown is no std::exception.
struct PassFailureLog {
  std::string_view prefix = {};
  std::string_view unknown = "unknown error";
  // When not empty, the record of a std::exception also carries the detail line
  // `detail_prefix` followed by what the exception says.
  std::string_view detail_prefix = {};
};

// The shape of one of the agent's worker loops, from the start of its thread to its last pass.
struct WorkerLoop {
  // Logged at INFO before anything else; nothing when empty.
  std::string_view start_line = {};
  // Slept once after the start line. The running flag is read only after it, so a loop stopped
  // during the first wait still waits it out.
  std::optional<double> first_wait = std::nullopt;
  // Runs once after the first wait, whether or not the loop was stopped meanwhile: the place
  // where a loop resets what its passes count on.
  std::function<void()> after_first_wait = nullptr;
  // Slept after every pass, the last one included.
  double interval = 0;
  // How a pass that throws is logged, after which the loop goes on. Nothing: the pass handles
  // its own failures, and whatever still escapes it ends the loop and propagates out of
  // run_worker_loop.
  std::optional<PassFailureLog> failure = std::nullopt;
};

// Runs `pass` while `running` holds, sleeping `loop.interval` seconds on `clock` after each:
// start line, first wait, then pass and interval until the flag is found cleared before a pass.
// The flag is read once per pass, so clearing it lets the pass under way and its interval finish.
// `clock` is anything with sleep(double seconds); the loops pass their platform clock.
template <class Clock, class Pass>
void run_worker_loop(const WorkerLoop& loop, const logging::Logger& logger, Clock& clock,
                     const std::atomic<bool>& running, Pass&& pass) {
  if (!loop.start_line.empty()) {
    logger.info(loop.start_line);
  }
  if (loop.first_wait) {
    clock.sleep(*loop.first_wait);
  }
  if (loop.after_first_wait) {
    loop.after_first_wait();
  }
  while (running) {
    if (!loop.failure) {
      pass();
    } else {
      try {
        pass();
      } catch (const std::exception& e) {
        std::string message(loop.failure->prefix);
        message += e.what();
        if (loop.failure->detail_prefix.empty()) {
          logger.error(message);
        } else {
          std::string detail(loop.failure->detail_prefix);
          detail += e.what();
          logger.log(logging::Level::error, message, detail);
        }
      } catch (...) {
        std::string message(loop.failure->prefix);
        message += loop.failure->unknown;
        logger.error(message);
      }
    }
    clock.sleep(loop.interval);
  }
}

}  // namespace halvenor
