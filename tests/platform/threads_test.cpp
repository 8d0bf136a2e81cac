// Thread names as the system keeps them (/proc on Linux, which ps, top and gdb read; the thread
// description on Windows, which debuggers show). Linux keeps at most 15 bytes of a name; Windows
// keeps it whole.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "platform/this_system.h"
#include "platform/threads.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::current_thread_name;
using halvenor::testing::kWindows;

// Names a fresh thread and reads the name back while that thread is still alive.
std::optional<std::string> name_seen_by_the_system(const std::string& requested) {
  std::optional<std::string> seen;
  std::thread worker([&] {
    set_current_thread_name(requested);
    seen = current_thread_name();
  });
  worker.join();
  return seen;
}

TEST(ThreadNamesTest, NameIsReadBackFromTheSystem) {
  if (!current_thread_name()) {
    GTEST_SKIP() << "this system keeps no thread names";
  }
  struct Case {
    std::string requested;
    std::string on_linux;  // Windows keeps every name whole
  };
  const Case cases[] = {
      {"heartbeat", "heartbeat"},
      {"monitor", "monitor"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"sixteen-bytes-xx", "sixteen-bytes-x"},
      {"policy-synchronisation", "policy-synchron"},
      {"\xE7\x9B\x91\xE8\xA7\x86 beat", "\xE7\x9B\x91\xE8\xA7\x86 beat"},
      {"\xE7\x9B\x91\xE8\xA7\x86 heartbeat", "\xE7\x9B\x91\xE8\xA7\x86 heartbea"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(name_seen_by_the_system(c.requested), kWindows ? c.requested : c.on_linux);
  }
}

TEST(ThreadNamesTest, LeavesOtherThreadsAlone) {
  const std::optional<std::string> before = current_thread_name();
  if (!before) {
    GTEST_SKIP() << "this system keeps no thread names";
  }
  EXPECT_EQ(name_seen_by_the_system("usage-report"), "usage-report");
  EXPECT_EQ(current_thread_name(), before);
}

}  // namespace
}  // namespace halvenor::platform
