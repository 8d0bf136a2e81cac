// Waits with an end. A broken behaviour must fail its test within seconds, not hold the test until
// CTest's time-out: every wait for something the code under test should do has a limit.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace halvenor::testing {

// Far more than any of these waits takes in a sanitizer build on a busy machine, and still short
// enough that a broken behaviour fails its test quickly.
inline constexpr std::chrono::milliseconds kWaitLimit{10'000};

// Polls `condition` every `poll` until it holds (true) or `limit` passes (false).
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = kWaitLimit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(5));

// Joins threads of a test, for a loop that should stop or for threads that race on shared state,
// where a deadlock would otherwise hold the test for good. A thread still running when `limit`
// passes may go on using the test's objects, so the test can neither go on nor clean up: the
// process names the test and `what` on standard error and ends with exit code 1.
void join_within(std::thread& thread, const std::string& what,
                 std::chrono::milliseconds limit = kWaitLimit);
void join_within(std::vector<std::thread>& threads, const std::string& what,
                 std::chrono::milliseconds limit = kWaitLimit);

// Runs `body` on a thread of its own and joins it as join_within() does; what the body throws is
// thrown here.
void finishes_within(const std::string& what, const std::function<void()>& body,
                     std::chrono::milliseconds limit = kWaitLimit);

}  // namespace halvenor::testing
