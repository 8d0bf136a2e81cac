// Linux has no mapped drives and the agent connects no shares there: every call says so.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/linux/linux_platform.h"

namespace halvenor::platform {
namespace {

// Calls both operations of LinuxNetworkShares with varied input and expects the same fixed error
// per operation, whatever the arguments.
TEST(NetworkSharesLinuxTest, NoDriveLetterHasAMappedShare) {
  LinuxNetworkShares shares;
  // Lower case, a digit and the null character get the same answer as a real drive letter, not a
  // complaint about the letter.
  for (char letter : {'Z', 'q', 'C', '1', '\0'}) {
    const Result<std::string> remote = shares.mapped_drive_remote_path(letter);
    ASSERT_FALSE(remote.ok()) << letter;
    EXPECT_EQ(remote.error(), "no mapped network drives on this system");
  }
}

TEST(NetworkSharesLinuxTest, NoShareIsConnectedWithOrWithoutALogin) {
  LinuxNetworkShares shares;
  // The empty optional stands for connecting without a login; supplying one must not change the
  // message.
  for (const std::optional<ShareLogin>& login :
       {std::optional<ShareLogin>(), std::optional<ShareLogin>(ShareLogin{"kid", "secret"})}) {
    const Result<void> connected = shares.connect(R"(\\nas\family\updates)", login);
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error(), "network shares are not connected by the agent on this system");
  }
}

}  // namespace
}  // namespace halvenor::platform
