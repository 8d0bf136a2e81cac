// Loses one block on purpose and then ends the way the agent ends, so that a test can show that
// the agent's way out still runs the leak check of a sanitizer build.
#include <cstring>
#include <memory>

#include "platform/process_end.h"

namespace {

// Out of line and through a volatile store, so that neither the block nor its address survives
// anywhere the leak check would count as a root once this returns.
[[gnu::noinline]] void lose_a_block() {
  auto block = std::make_unique<char[]>(4096);
  std::memset(block.get(), 0x5a, 4096);
  char* volatile lost = block.release();
  lost = nullptr;
  static_cast<void>(lost);
}

}  // namespace

int main() {
  lose_a_block();
  halvenor::end_process(0);
}
