// What the hardware identifier's sources give (wmic's table, PowerShell's value, the DMI UUID
// file, the machine id file), read by each parser and through the agent's probe, which tries
// them in order.

#include <regex>
#include <string>

#include "base/text.h"
#include "config/hardware_id.h"
#include "fuzz_support.h"

namespace halvenor::fuzzing {
namespace {

bool has_upper_ascii(std::string_view text) {
  return text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos;
}

}  // namespace
}  // namespace halvenor::fuzzing

// Each input is used twice: the four parsers read it directly, then the probe meets it in all four
// sources, and its answer must agree with what the parsers gave.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  // This target does not use agent_files, so it installs the checked logging itself, once, through
  // the comma expression.
  static const bool logging_ready = (quiet_checked_logging(), true);
  (void)logging_ready;
  static const std::filesystem::path uuid_file = scratch_folder() / "product_uuid";
  static const std::filesystem::path machine_id_file = scratch_folder() / "machine-id";
  static const std::regex uuid_form(
      R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
  // The parsers get the text after to_lf, while the fake programs and the files below give the raw
  // bytes. The last check therefore also requires the probe's own reading of raw bytes to lead to
  // the same identifier.
  const std::string text = to_lf(as_text(data, size));

  const auto wmic = parse_wmic_uuid(text);
  const auto powershell = parse_powershell_uuid(text);
  const auto uuid = parse_uuid_file(text);
  const auto machine = parse_machine_id(text);
  // `*id` is the optional and `**id` its string. A parser may refuse the input; only an identifier
  // it does return is checked.
  for (const auto* id : {&wmic, &powershell, &uuid, &machine}) {
    if (*id) {
      require(!(*id)->empty() && !has_upper_ascii(**id), "an identifier is empty or not lower case",
              **id);
    }
  }
  if (wmic) {
    require(wmic->find('\n') == std::string::npos, "wmic's identifier spans lines", *wmic);
  }
  if (machine) {
    // regex_match covers the whole string, so the id must be 32 lower-case hex digits grouped
    // 8-4-4-4-12, with nothing before or after.
    require(std::regex_match(*machine, uuid_form), "a machine id is not in UUID form", *machine);
  }

  // The probe over all four sources, each giving the input: the first that qualifies wins.
  testing::FakeProcessRunner processes;
  // The names here must match the programs in the method list below, which is how the fake runner
  // finds its answer.
  processes.answer("wmic", std::string(as_text(data, size)));
  processes.answer("powershell", std::string(as_text(data, size)));
  // Both files are rewritten for every input, or the probe would read what the previous input
  // left.
  write_bytes(uuid_file, as_text(data, size));
  write_bytes(machine_id_file, as_text(data, size));
  using Form = platform::HardwareIdMethod::Form;
  testing::FakeHardwareIdSource source;
  // The order of this list is the order of preference, and the conditional chain below repeats it;
  // a change to one needs the same change in the other.
  source.set_methods({{Form::wmic_table, "wmic", {"csproduct", "get", "uuid"}, {}},
                      {Form::powershell_value, "powershell", {}, {}},
                      {Form::uuid_file, "", {}, uuid_file},
                      {Form::machine_id_file, "", {}, machine_id_file}});
  const std::string found = get_hardware_id(processes, source);
  // If wmic and powershell refuse the input but the UUID file's parser takes it, `uuid` is
  // expected, even when the machine id parser would take it too.
  const std::string expected = wmic         ? *wmic
                               : powershell ? *powershell
                               : uuid       ? *uuid
                               : machine    ? *machine
                                            : "";
  require(found == expected, "the probe does not give the first identifier that qualifies", found);
  return 0;
}
