// Thread names as the kernel shows them in /proc, which is what ps, top and gdb read.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/threads.h"

namespace halvenor::platform {
namespace {

std::string kernel_name_of(pid_t thread_id) {
  std::ifstream comm("/proc/self/task/" + std::to_string(thread_id) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Names a fresh thread and reads the name back while that thread is still alive.
std::string name_seen_by_kernel(const std::string& requested) {
  std::string seen = "<not read>";
  std::thread worker([&] {
    set_current_thread_name(requested);
    seen = kernel_name_of(::gettid());
  });
  worker.join();
  return seen;
}

TEST(LinuxThreadsTest, NamesTheCallingThread) {
  EXPECT_EQ(name_seen_by_kernel("heartbeat"), "heartbeat");
}

TEST(LinuxThreadsTest, LeavesOtherThreadsAlone) {
  const std::string before = kernel_name_of(::gettid());
  EXPECT_EQ(name_seen_by_kernel("usage-report"), "usage-report");
  EXPECT_EQ(kernel_name_of(::gettid()), before);
}

TEST(LinuxThreadsTest, CutsALongNameToFifteenBytes) {
  EXPECT_EQ(name_seen_by_kernel("policy-synchronisation"), "policy-synchron");
  EXPECT_EQ(name_seen_by_kernel("exactly-15-byte"), "exactly-15-byte");
  EXPECT_EQ(name_seen_by_kernel("sixteen-bytes-xx"), "sixteen-bytes-x");
}

}  // namespace
}  // namespace halvenor::platform
