// The system's lower-case mapping, which the target-user check compares names with. Both builds
// run it: each against its own system's mapping.

#include <string>

#include <gtest/gtest.h>

#include <ostream>

#include "platform/text_case.h"

namespace halvenor::platform {
namespace {

struct CaseMapping {
  const char* name;
  std::string text;
  std::string lower;
};
// Failure messages name the case, not its bytes.
void PrintTo(const CaseMapping& c, std::ostream* os) {
  *os << c.name;
}

class LowerCaseTest : public ::testing::TestWithParam<CaseMapping> {};

TEST_P(LowerCaseTest, MapsEveryScriptOneCharacterToOne) {
  EXPECT_EQ(lower_case(GetParam().text), GetParam().lower);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LowerCaseTest,
    ::testing::Values(CaseMapping{"Ascii", "KID", "kid"},
                      CaseMapping{"LatinAccents", "ÉLODIE Ånsgar", "élodie ånsgar"},
                      CaseMapping{"LatinExtended", "ŁUKASZ", "łukasz"},
                      // Capital I with a dot is a plain i in lower case, not a dotless one.
                      CaseMapping{"TurkishDottedCapitalI", "İLKNUR", "ilknur"},
                      CaseMapping{"FullWidthLatin", "ＫＩＤ", "ｋｉｄ"},
                      CaseMapping{"GreekWithAccents", "ΆΝΝΑ ΈΛΕΝΗ", "άννα έλενη"},
                      CaseMapping{"Cyrillic", "ИВАН Ёлкин", "иван ёлкин"},
                      CaseMapping{"ChineseHasNoCase", "小明", "小明"},
                      CaseMapping{"SymbolsStay", "×÷ 123", "×÷ 123"}, CaseMapping{"Empty", "", ""}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace halvenor::platform
