#include <gtest/gtest.h>

#include "config/agent_config.h"
#include "config/hardware_id.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace halvenor {
namespace {

using testing::FakeHardwareIdSource;
using testing::FakeProcessRunner;
using testing::LogCapture;

struct ParseCase {
  const char* name;
  const char* output;
  std::optional<std::string> expected;
};

class WmicParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(WmicParseTest, TakesTheSecondLine) {
  EXPECT_EQ(parse_wmic_uuid(GetParam().output), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    CapturedOutput, WmicParseTest,
    ::testing::Values(ParseCase{"HeaderThenPaddedUuid",
                                "UUID                                  \n"
                                "4C4C4544-0042-3510-8052-B4C04F4E4D32  \n\n",
                                "4c4c4544-0042-3510-8052-b4c04f4e4d32"},
                      ParseCase{"BlankLinesBeforeTheHeader",
                                "\n\nUUID\n03000200-0400-0500-0006-000700080009\n",
                                "03000200-0400-0500-0006-000700080009"},
                      ParseCase{"BlankSecondLine",
                                "UUID\n   \nFFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n", std::nullopt},
                      ParseCase{"HeaderOnly", "UUID\n", std::nullopt},
                      ParseCase{"NoOutput", "", std::nullopt},
                      ParseCase{"NoInstance", "No Instance(s) Available.\n", std::nullopt}),
    [](const auto& param_info) { return param_info.param.name; });

class PowerShellParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PowerShellParseTest, NeedsMoreThanTenCharacters) {
  EXPECT_EQ(parse_powershell_uuid(GetParam().output), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    CapturedOutput, PowerShellParseTest,
    ::testing::Values(ParseCase{"Uuid", "4C4C4544-0042-3510-8052-B4C04F4E4D32\n",
                                "4c4c4544-0042-3510-8052-b4c04f4e4d32"},
                      ParseCase{"ElevenCharactersTrimmed", "  0123456789A \n", "0123456789a"},
                      ParseCase{"TenCharactersTooFew", "0123456789\n", std::nullopt},
                      ParseCase{"BlankLine", "\n", std::nullopt}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(LinuxIdentifierParseTest, MachineIdIsShapedLikeAUuid) {
  EXPECT_EQ(parse_machine_id("0123456789ABCDEF0123456789abcdef\n"),
            "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(parse_machine_id("uninitialized\n"), std::nullopt);
  EXPECT_EQ(parse_uuid_file("4C4C4544-0042-3510-8052-B4C04F4E4D32\n"),
            "4c4c4544-0042-3510-8052-b4c04f4e4d32");
  EXPECT_EQ(parse_uuid_file(" \n"), std::nullopt);
}

class HardwareIdTest : public ::testing::Test {
 protected:
  HardwareIdTest() { source.set_methods(testing::windows_hardware_id_methods()); }
  FakeProcessRunner processes;
  FakeHardwareIdSource source;
  LogCapture log;
};

TEST_F(HardwareIdTest, WmicAnswerWithWindowsLineEndsWins) {
  processes.answer("wmic", "UUID  \r\n4C4C4544-0042-3510-8052-B4C04F4E4D32  \r\n\r\n");
  EXPECT_EQ(get_hardware_id(processes, source), "4c4c4544-0042-3510-8052-b4c04f4e4d32");
  const auto calls = processes.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"csproduct", "get", "uuid"}));
  EXPECT_EQ(calls[0].timeout, 5.0);
}

TEST_F(HardwareIdTest, FallsBackToPowerShellWithoutAMessageWhenWmicSaysNothingUseful) {
  processes.answer("wmic", "UUID\r\n\r\n");
  processes.answer("powershell", "ABCDEF01-2345-6789-ABCD-EF0123456789\r\n");
  EXPECT_EQ(get_hardware_id(processes, source), "abcdef01-2345-6789-abcd-ef0123456789");
  const auto calls = processes.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].program, "powershell");
  EXPECT_EQ(calls[1].arguments,
            (std::vector<std::string>{"-NoProfile", "-Command",
                                      "(Get-CimInstance Win32_ComputerSystemProduct).UUID"}));
  EXPECT_TRUE(log.records().empty());
}

TEST_F(HardwareIdTest, DoubledCarriageReturnsLeaveWmicsSecondLineEmpty) {
  // wmic writes CR CR LF; with CR LF and then lone CR read as line ends, the value lands on the
  // third line, so the PowerShell method gives the identifier.
  processes.answer("wmic", "UUID  \r\r\n4C4C4544-0042-3510-8052-B4C04F4E4D32  \r\r\n\r\r\n");
  processes.answer("powershell", "4C4C4544-0042-3510-8052-B4C04F4E4D32\r\n");
  EXPECT_EQ(get_hardware_id(processes, source), "4c4c4544-0042-3510-8052-b4c04f4e4d32");
  EXPECT_EQ(processes.calls().size(), 2u);
}

TEST_F(HardwareIdTest, FailedMethodsAreLoggedAtDebugAndNoneLeavesItEmpty) {
  processes.fail("wmic", "'wmic' timed out after 5 seconds");
  // powershell is missing altogether
  EXPECT_EQ(get_hardware_id(processes, source), "");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[DEBUG] Config: hardware UUID method failed: 'wmic' timed out after 5 seconds",
                "[DEBUG] Config: hardware UUID method failed: cannot run 'powershell': No such "
                "file or directory",
                "[WARNING] Config: Failed to obtain hardware UUID"}));
}

TEST_F(HardwareIdTest, ShortPowerShellAnswerDoesNotQualify) {
  processes.answer("wmic", "");
  processes.answer("powershell", "None\r\n");
  EXPECT_EQ(get_hardware_id(processes, source), "");
  EXPECT_EQ(log.count("Failed to obtain hardware UUID"), 1);
}

TEST_F(HardwareIdTest, FileMethodsReadTheirFilesInOrder) {
  using Form = platform::HardwareIdMethod::Form;
  testing::TempDir dir;
  testing::write_file(dir / "machine-id", "0123456789abcdef0123456789abcdef\n");
  source.set_methods({{Form::uuid_file, "", {}, dir / "missing_product_uuid"},
                      {Form::machine_id_file, "", {}, dir / "machine-id"}});
  EXPECT_EQ(get_hardware_id(processes, source), "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_TRUE(processes.calls().empty());
  EXPECT_TRUE(log.contains("[DEBUG] Config: hardware UUID method failed: "));
}

}  // namespace
}  // namespace halvenor
