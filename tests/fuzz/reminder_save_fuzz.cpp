// policy_cache.json as the reminder settings window's save finds it: the save reads the file,
// sets the two reminder settings in it and writes it back whole. A file that holds a JSON object
// (a UTF-8 byte order mark at its start aside) keeps every other member as it was; any other file
// (damaged, not JSON, not an object) is left byte for byte as it was and the window says the save
// failed.
//
// The window is the real one in its reminder mode, on a Tk root of its own (under a private Xvfb
// when there is no display), its save pressed once per input; the harness answers its message
// boxes and notes that it asked to close. The first byte picks the minutes of the reminder; the
// rest is the file.

#include <cstdlib>
#include <memory>
#include <string>

#include "base/json_text.h"
#include "base/text.h"
#include "forms.h"
#include "fuzz_support.h"
#include "support/virtual_display.h"
#include "ui/agent_reconfig.h"
#include "ui/tk/tk_interpreter.h"

namespace halvenor {

template <>
struct TestAccess<agent_reconfig::ConfigWindow> {
  agent_reconfig::ConfigWindow& object;
  tk::Interpreter& root() { return *object.root; }
  void save_reminder() { object._on_save_reminder(); }
};

namespace fuzzing {
namespace {

constexpr const char* kMessage = "该休息了 \"rest\" \\ now";

// A display for Tk: the one the environment names, else a private Xvfb kept for the process.
void ensure_display() {
  static std::unique_ptr<testing::VirtualDisplay> server;
  const char* display = std::getenv("DISPLAY");
  if ((display != nullptr && *display != '\0') || server) {
    return;
  }
  const auto xvfb = testing::find_on_path("Xvfb");
  require(xvfb.has_value(), "the reminder window needs Xvfb (scripts/setup.sh installs it)");
  server = std::make_unique<testing::VirtualDisplay>(*xvfb, scratch_folder() / "xvfb");
  require(!server->name().empty(), "Xvfb did not start");
  ::setenv("DISPLAY", server->name().c_str(), 1);
}

// The reminder window, made once. Its message boxes answer at once and are noted by title; its
// closing of itself is noted and leaves it open for the next input.
struct ReminderWindow {
  ReminderWindow() {
    ensure_display();
    folder = agent_files().folder / "reminder";
    std::filesystem::create_directories(folder);
    window = std::make_unique<agent_reconfig::ConfigWindow>(
        folder / "config.json", *agent_files().platform.secrets, nullptr,
        agent_reconfig::ConfigWindow::MODE_REMINDER);
    tk::Interpreter& tk = access().root();
    tk.call(
        {"proc", "tk_messageBox", "args", "lappend ::boxes [dict get $args -title]; return ok"});
    tk.call({"rename", "destroy", "::tk_destroy"});
    tk.call({"proc", "destroy", "args",
             "if {$args eq \".\"} {incr ::closed; return}; ::tk_destroy {*}$args"});
  }
  TestAccess<agent_reconfig::ConfigWindow> access() { return {*window}; }

  std::filesystem::path folder;
  std::unique_ptr<agent_reconfig::ConfigWindow> window;
};

}  // namespace
}  // namespace fuzzing
}  // namespace halvenor

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvenor;
  using namespace halvenor::fuzzing;
  static ReminderWindow reminder;
  if (size == 0) {
    return 0;
  }
  const int lead = 1 + data[0] % 30;
  const std::string_view bytes = as_text(data + 1, size - 1);
  const std::filesystem::path file = reminder.folder / "policy_cache.json";
  write_bytes(file, bytes);

  tk::Interpreter& tk = reminder.access().root();
  tk.call({"set", "::boxes", ""});
  tk.call({"set", "::closed", "0"});
  tk.call({"set", "remind_var", std::to_string(lead)});
  tk.call({"set", "remind_msg_var", kMessage});
  reminder.access().save_reminder();
  const std::string boxes = tk.call({"set", "::boxes"});
  const std::string closed = tk.call({"set", "::closed"});

  const auto parsed = parse_json_text(without_utf8_bom(bytes));
  if (!parsed || !parsed.value().is_object()) {
    require(read_bytes(file) == bytes, "the reminder save replaced a file it could not read");
    require(boxes == "保存失败" && closed == "0", "the reminder save did not say that it failed",
            boxes);
    return 0;
  }
  require(boxes == "保存成功" && closed == "1", "the reminder save of an object failed", boxes);
  Json expected = parsed.value();
  expected["remind_before_minutes"] = lead;
  expected["remind_message"] = kMessage;
  const std::string written = read_bytes(file);
  const auto again = parse_json_text(written);
  require(again && again.value() == expected,
          "the reminder save did not keep the file's other members as they were", written);
  require_file_form(written);
  return 0;
}
