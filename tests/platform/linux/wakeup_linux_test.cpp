// A SIGINT handler may post the wake-up, and a thread blocked in wait() when the signal lands on
// it neither ends its wait early nor loses the post.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>

#include "platform/wakeup.h"

namespace halvenor::platform {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

Wakeup* signal_wakeup = nullptr;
std::atomic<int> handled{0};

extern "C" void post_on_signal(int) {
  handled.fetch_add(1);
  signal_wakeup->post();
}

// Puts the handler in place for SIGUSR1 for the life of the object (SIGINT would reach the test
// runner's own handling if anything went wrong).
class SignalPosts {
 public:
  explicit SignalPosts(Wakeup& wakeup) {
    signal_wakeup = &wakeup;
    handled = 0;
    struct sigaction action = {};
    action.sa_handler = post_on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous_);
  }
  ~SignalPosts() {
    sigaction(SIGUSR1, &previous_, nullptr);
    signal_wakeup = nullptr;
  }
  SignalPosts(const SignalPosts&) = delete;
  SignalPosts& operator=(const SignalPosts&) = delete;

 private:
  struct sigaction previous_ = {};
};

TEST(WakeupLinuxTest, SignalHandlerPostWakesTheThreadItInterrupts) {
  Wakeup wakeup;
  SignalPosts posts(wakeup);
  std::promise<pthread_t> waiter;
  auto waited = std::async(std::launch::async, [&] {
    waiter.set_value(pthread_self());
    wakeup.wait();
  });
  const pthread_t thread = waiter.get_future().get();
  // Sent to the waiting thread itself: its sem_wait is interrupted, the handler posts, and the
  // wait takes that post. Sent before the thread blocks, the post simply waits for it.
  ASSERT_EQ(pthread_kill(thread, SIGUSR1), 0);
  ASSERT_EQ(waited.wait_for(kBound), std::future_status::ready) << "the signal's post was lost";
  waited.get();
  EXPECT_EQ(handled.load(), 1);
  EXPECT_FALSE(wakeup.try_wait());
}

TEST(WakeupLinuxTest, InterruptedWaitWithoutAPostGoesOnWaiting) {
  Wakeup wakeup;
  // A handler that posts nothing: the wait must not return on the interruption alone.
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, &previous);
  std::promise<pthread_t> waiter;
  std::atomic<bool> returned{false};
  auto waited = std::async(std::launch::async, [&] {
    waiter.set_value(pthread_self());
    wakeup.wait();
    returned = true;
  });
  const pthread_t thread = waiter.get_future().get();
  ASSERT_EQ(pthread_kill(thread, SIGUSR1), 0);
  // The one post that is allowed to end the wait; had the signal ended it, the post would still
  // be pending afterwards.
  wakeup.post();
  ASSERT_EQ(waited.wait_for(kBound), std::future_status::ready);
  waited.get();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(wakeup.try_wait()) << "the wait ended without taking the post";
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace halvenor::platform
