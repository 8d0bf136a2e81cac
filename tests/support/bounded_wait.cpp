/*
 * Puts an end to three kinds of waiting: for a condition, for threads, and for a piece of work.
 * Work runs on a fresh thread that goes to the single-thread join, which wraps it in a vector for
 * the other join; there a helper thread joins while the caller watches a future. A condition that
 * never holds yields false, but a join that runs out of time ends the process.
 */
#include "support/bounded_wait.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>

namespace halvenor::testing {

namespace {

[[noreturn]] void end_the_process(const std::string& what, std::chrono::milliseconds limit) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name =
      test ? std::string(test->test_suite_name()) + "." + test->name() : std::string("a test");
  const std::string message = "\n[  FAILED  ] " + name + ": " + what + " did not end within " +
                              std::to_string(limit.count()) + " ms; ending the test process\n";
  std::fputs(message.c_str(), stderr);
  // std::_Exit() flushes no streams, so buffered output has to be written out first.
  std::fflush(nullptr);
  // Not exit(): destructors of static objects could wait for the thread that never ends.
  std::_Exit(1);
}

}  // namespace

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so even a limit of 0 gives one check; with limit 12 ms and poll
    // 5 ms, false comes after about 15 ms.
    if (condition()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(poll);
  }
}

void join_within(std::vector<std::thread>& threads, const std::string& what,
                 std::chrono::milliseconds limit) {
  // std::thread has no join with a time-out: a helper joins, and says when it is done.
  std::promise<void> joined;
  std::future<void> done = joined.get_future();
  std::thread joiner([&threads, &joined] {
    for (std::thread& thread : threads) {
      // Each thread must be joinable: an exception from join() would leave the helper's function
      // and terminate the process.
      thread.join();
    }
    joined.set_value();
  });
  if (done.wait_for(limit) != std::future_status::ready) {
    end_the_process(what, limit);
  }
  joiner.join();
}

void join_within(std::thread& thread, const std::string& what, std::chrono::milliseconds limit) {
  std::vector<std::thread> threads;
  threads.push_back(std::move(thread));
  join_within(threads, what, limit);
}

void finishes_within(const std::string& what, const std::function<void()>& body,
                     std::chrono::milliseconds limit) {
  std::exception_ptr failure;
  std::thread thread([&body, &failure] {
    try {
      body();
    } catch (...) {
      // Leaving the thread's function would call std::terminate; the join orders this write before
      // the read below.
      failure = std::current_exception();
    }
  });
  join_within(thread, what, limit);
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace halvenor::testing
