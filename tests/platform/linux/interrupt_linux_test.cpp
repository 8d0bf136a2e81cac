// Ctrl+C taken over on Linux: every SIGINT reaches the handler, the second as the first, and the
// handler is still the one in place afterwards.

#include <signal.h>

#include <atomic>

#include <gtest/gtest.h>

#include "platform/interrupt.h"

namespace halvenor::platform {
namespace {

std::atomic<int> interrupts{0};

void count_interrupt() noexcept {
  interrupts.fetch_add(1);
}

// The test program's own SIGINT action comes back when the test ends.
class KeepsSigintAction {
 public:
  KeepsSigintAction() { sigaction(SIGINT, nullptr, &previous_); }
  ~KeepsSigintAction() { sigaction(SIGINT, &previous_, nullptr); }
  KeepsSigintAction(const KeepsSigintAction&) = delete;
  KeepsSigintAction& operator=(const KeepsSigintAction&) = delete;

 private:
  struct sigaction previous_ = {};
};

TEST(InterruptLinux, EverySigintReachesTheHandlerWhichStaysInPlace) {
  KeepsSigintAction keep;
  interrupts = 0;
  ASSERT_TRUE(install_interrupt_handler(count_interrupt));
  // raise() runs the handler on this thread before it returns. A handler reset to the default
  // after its first call would end the test program at the second.
  for (int expected = 1; expected <= 3; ++expected) {
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(interrupts.load(), expected);
  }
  struct sigaction now = {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_NE(now.sa_handler, SIG_DFL);
  EXPECT_NE(now.sa_handler, SIG_IGN);
  EXPECT_EQ(now.sa_flags & SA_RESETHAND, 0);
  EXPECT_NE(now.sa_flags & SA_RESTART, 0) << "an interrupted system call would fail with EINTR";
}

TEST(InterruptLinux, ALaterInstallReplacesTheHandler) {
  KeepsSigintAction keep;
  static std::atomic<int> other{0};
  interrupts = 0;
  ASSERT_TRUE(install_interrupt_handler(count_interrupt));
  ASSERT_TRUE(install_interrupt_handler([]() noexcept { other.fetch_add(1); }));
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(interrupts.load(), 0);
  EXPECT_EQ(other.load(), 1);
}

}  // namespace
}  // namespace halvenor::platform
