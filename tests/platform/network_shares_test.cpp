// The share that a UNC folder path lies on, as both systems read it before connecting.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/network_shares.h"

namespace halvenor::platform {
namespace {

using namespace std::string_literals;

TEST(UncShareTest, IsTheHostAndShareOfAFolderOnAShareAndNothingElse) {
  struct Case {
    std::string unc;
    std::optional<std::string> share;
  };
  const Case cases[] = {
      {R"(\\nas\family)", R"(\\nas\family)"},
      {R"(\\nas\family\)", R"(\\nas\family)"},
      {R"(\\nas\family\updates\2.0)", R"(\\nas\family)"},
      {R"(\\192.168.1.20\updates$\halvenor)", R"(\\192.168.1.20\updates$)"},
      {"//nas/family/updates", R"(\\nas\family)"},
      {R"(\\nas/family\updates)", R"(\\nas\family)"},
      {"\\\\\xE5\xAE\xB6\\\xE7\x85\xA7\xE7\x89\x87\\2025",
       "\\\\\xE5\xAE\xB6\\\xE7\x85\xA7\xE7\x89\x87"},
      // No share named.
      {R"(\\nas)", std::nullopt},
      {R"(\\nas\)", std::nullopt},
      {R"(\\nas\\family)", std::nullopt},
      {R"(\\\family)", std::nullopt},
      {R"(\\)", std::nullopt},
      {"", std::nullopt},
      // Not a share at all.
      {R"(C:\updates)", std::nullopt},
      {R"(\nas\family)", std::nullopt},
      {R"(updates\family)", std::nullopt},
      {R"(\\?\C:\updates)", std::nullopt},
      {R"(\\?\UNC\nas\family)", std::nullopt},
      {R"(\\.\pipe\halvenor)", std::nullopt},
      // Cut at the NUL by the system, this would be another share.
      {"\\\\nas\\family\0other"s, std::nullopt},
      {"\\\\nas\\fam\0ily"s, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unc_share_of(c.unc), c.share) << c.unc;
  }
}

}  // namespace
}  // namespace halvenor::platform
