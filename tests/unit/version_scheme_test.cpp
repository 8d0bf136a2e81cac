#include <gtest/gtest.h>

#include "update/update_sources.h"

namespace halvenor {
namespace {

using Source = LocalNASSource;

struct VersionParseCase {
  const char* input;
  VersionKey key;
};

TEST(VersionSchemeTest, ParsesBothFormsIntoKeys) {
  const VersionParseCase cases[] = {
      {"1.0.1-dev.20260808.1944", {1, 0, 1, "202608081944"}},
      {"1.0.1.202608081944", {1, 0, 1, "202608081944"}},
      {"1.0.1-dev.20260809.2053", {1, 0, 1, "202608092053"}},
      {"1.0.2", {1, 0, 2, ""}},
      // A label without digits counts as the release.
      {"1.0.1-dev", {1, 0, 1, ""}},
      // A fourth part, even 0, is a build key, and it wins over a label.
      {"1.0.1.0", {1, 0, 1, "0"}},
      {"1.0.1.5-dev.2026", {1, 0, 1, "5"}},
      {"2.0.0-rc1", {2, 0, 0, "1"}},
      // Leading zeros of the build key are kept; further "-" stay in the label.
      {"3.2.1-rc-007", {3, 2, 1, "007"}},
      // Fifth and later pieces are ignored.
      {"1.2.3.44.55", {1, 2, 3, "44"}},
      // Blanks around a number are ignored.
      {" 1 . 2 .3", {1, 2, 3, ""}},
      {"0.0.0", {}},
      {"", {}},
      {"1.0", {}},
      {"1.x.0", {}},
      {"v1.0.1", {}},
      {"1..1", {}},
      {"-1.0.1", {}},
      {"1.0.+1", {}},
      {"1.0.1e3", {}},
      // Too large for the key's 64-bit numbers: unreadable, not wrapped round.
      {"18446744073709551616.0.0", {}},
      {"18446744073709551615.0.0", {18446744073709551615ULL, 0, 0, ""}},
  };
  for (const VersionParseCase& c : cases) {
    EXPECT_EQ(Source::_parse_version(c.input), c.key) << c.input;
  }
}

TEST(VersionSchemeTest, ExtractsTheVersionOfAnInstallerName) {
  const std::pair<const char*, std::optional<VersionKey>> cases[] = {
      {"Halvenor_Setup-1.0.1-dev.20260808.1944.exe", VersionKey{1, 0, 1, "202608081944"}},
      {"HalvenorAgent_Setup-1.0.2.exe", VersionKey{1, 0, 2, ""}},
      // A fourth dotted piece is not a build key in a file name.
      {"HalvenorAgent_Setup-1.0.1.202608081944.exe", VersionKey{1, 0, 1, ""}},
      {"Halvenor_Setup-1.0.exe", std::nullopt},
      {"Halvenor_Setup-latest.exe", std::nullopt},
      // The prefixes and the suffix go wherever they stand, and only with exact capitals.
      {"1.2.3.exeHalvenor_Setup-", VersionKey{1, 2, 3, ""}},
      {"halvenor_setup-1.0.2.exe", std::nullopt},
      {"Halvenor_Setup-1.0.2.EXE", VersionKey{1, 0, 2, ""}},
      {"", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(Source::_extract_version(name), expected) << name;
  }
}

TEST(VersionSchemeTest, FormatsAKeyWithItsDigitsOnlyBuild) {
  EXPECT_EQ(Source::_format_version({1, 0, 1, "202608081944"}), "1.0.1-202608081944");
  EXPECT_EQ(Source::_format_version({1, 0, 2, ""}), "1.0.2");
  EXPECT_EQ(Source::_format_version(Source::_parse_version("1.0.1-dev.20260808.1944")),
            "1.0.1-202608081944");
  EXPECT_EQ(Source::_format_version({10, 20, 300, "007"}), "10.20.300-007");
}

TEST(VersionSchemeTest, ComparesReleasesAndBuilds) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.2", "1.0.1-dev.20260808.1944", true},
      {"1.0.1", "1.0.1-dev.20260808.1944", true},
      {"1.0.1-dev.20260808.1944", "1.0.1", false},
      {"1.0.1-dev.20260809.2053", "1.0.1-dev.20260808.1944", true},
      {"1.0.1-dev.20260808.1944", "1.0.1-dev.20260809.2053", false},
      // Build keys compare as text: 9 is newer than 10.
      {"1.0.1-9", "1.0.1-10", true},
      {"1.0.1-10", "1.0.1-9", false},
      // A key that extends the other is the greater.
      {"1.0.1-12", "1.0.1-1", true},
      {"1.0.1-dev.20260808.1944", "1.0.1.202608081944", false},
      {"1.0.1", "1.0.1-dev", false},
      {"0.0.0", "", false},
      {"", "0.0.1", false},
      // The numbers compare as numbers, not as text.
      {"1.10.0", "1.9.0", true},
      {"2.0.0", "1.99.99", true},
      {"1.2.0", "1.10.0", false},
      {"1.0.10", "1.0.9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Source::_is_newer(Source::_parse_version(c.a), Source::_parse_version(c.b)), c.newer)
        << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace halvenor
