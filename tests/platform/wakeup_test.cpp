// The wake-up the agent's main thread sleeps on: posts are counted and none is lost, whether it
// comes before the wait or while a thread is blocked in it.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/wakeup.h"

namespace halvenor::platform {
namespace {

// Far beyond what a wake-up takes on a busy machine; only a lost post() runs into it.
constexpr auto kBound = std::chrono::seconds(30);

TEST(WakeupTest, NothingPostedMeansNothingToTake) {
  Wakeup wakeup;
  EXPECT_FALSE(wakeup.try_wait());
}

TEST(WakeupTest, EachPostLetsExactlyOneWaitThrough) {
  for (const int posts : {1, 2, 5}) {
    SCOPED_TRACE(posts);
    Wakeup wakeup;
    for (int i = 0; i < posts; ++i) {
      wakeup.post();
    }
    // Posts made before any wait are kept: this many waits return without blocking.
    for (int i = 0; i < posts - 1; ++i) {
      wakeup.wait();
    }
    EXPECT_TRUE(wakeup.try_wait());
    EXPECT_FALSE(wakeup.try_wait());
  }
}

TEST(WakeupTest, PostFromAnotherThreadEndsABlockedWait) {
  Wakeup wakeup;
  std::promise<void> waiting;
  auto waited = std::async(std::launch::async, [&] {
    waiting.set_value();
    wakeup.wait();
  });
  waiting.get_future().wait();
  // Whether the thread is already inside wait() or not yet, the post is not lost.
  wakeup.post();
  ASSERT_EQ(waited.wait_for(kBound), std::future_status::ready) << "the post was lost";
  waited.get();
  EXPECT_FALSE(wakeup.try_wait()) << "the wait took the post";
}

}  // namespace
}  // namespace halvenor::platform
