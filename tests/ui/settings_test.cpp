// The settings windows against real Tk: each test opens a window on a thread of its own, reads
// back what it shows, types into its fields and presses its buttons as a person would, answers
// its message boxes and compares the files it wrote byte for byte.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "config/agent_config.h"
#include "config/agent_rules.h"
#include "support/env_override.h"
#include "support/fakes.h"
#include "support/line_end.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/ui_display.h"
#include "ui/agent_reconfig.h"
#include "ui/agent_theme.h"
#include "ui/pictures.h"
#include "ui/settings_fixture.h"
#include "ui/settings_session.h"

namespace halvenor {
namespace {

namespace fs = std::filesystem;
using agent_reconfig::ConfigWindow;
using testing::kHostile;
using testing::kProtectedPw;
using testing::Settings;
using testing::settings_file_text;
using testing::SettingsSession;
using testing::with_line_ends;

// ---------------------------------------------------------------------------------------------
// What each mode shows

struct LookCase {
  // Becomes the last part of the test's name through the generator given to
  // INSTANTIATE_TEST_SUITE_P, so it has to be unique in the suite and hold only letters, digits
  // and underscores.
  std::string name;
  std::string mode;
  std::string title;
  // The least size of the mode, not the exact one: the test raises either number to what Tk says
  // the content asks for, since fonts differ between systems.
  int width, height;
  // Widget, option, value as the widget holds it.
  std::vector<std::vector<std::string>> options;
};
// GoogleTest finds this by the parameter's type and prints the case's name in a failure; without
// it the message would show the struct's raw bytes.
void PrintTo(const LookCase& c, std::ostream* os) {
  *os << c.name;
}

// Joins the fixture, with its folder, fake platform and open(), to a parameter, so that TEST_P
// bodies can use both.
class SettingsLook : public Settings, public ::testing::WithParamInterface<LookCase> {};

// Reads the finished window back from Tk instead of trusting the calls that built it: first the
// window manager's settings, then the theme, then the case's table of widget options. It ends with
// cancel, to show that merely opening and leaving a window creates neither file.
TEST_P(SettingsLook, TitleSizePlaceWidgetsAndTheTheme) {
  const LookCase& c = GetParam();
  // Attached to a running agent, as the tray opens it ("退出 Agent" is there only then).
  auto session = open(c.mode, true);
  // A reference into the session, so it must not be used after the session has been destroyed.
  auto& driver = session->driver;

  EXPECT_EQ(driver.call({"wm", "title", "."}), c.title);
  EXPECT_EQ(driver.call({"wm", "resizable", "."}), "0 0");
  EXPECT_EQ(driver.call({"wm", "attributes", ".", "-topmost"}), "1");
  // The mode's size, or what the content asks for where that is more; centred: (screen - size) /
  // 2, rounded down.
  const int width = std::max(c.width, std::stoi(driver.call({"winfo", "reqwidth", "."})));
  // The larger number wins: with a mode height of 420, content that asks for 380 leaves 420, and
  // content that asks for 500 makes it 500.
  const int height = std::max(c.height, std::stoi(driver.call({"winfo", "reqheight", "."})));
  const int screen_width = std::stoi(driver.call({"winfo", "screenwidth", "."}));
  const int screen_height = std::stoi(driver.call({"winfo", "screenheight", "."}));
  // The whole string is compared, place included. A 520x420 window on a 1920x1080 screen must
  // report "520x420+700+330", since (1920 - 520) / 2 = 700 and (1080 - 420) / 2 = 330.
  EXPECT_EQ(driver.call({"wm", "geometry", "."}),
            std::to_string(width) + "x" + std::to_string(height) + "+" +
                std::to_string((screen_width - width) / 2) + "+" +
                std::to_string((screen_height - height) / 2));
  // The theme reached the root and its interpreter before the first widget was made.
  EXPECT_EQ(driver.call({".", "cget", "-background"}), agent_theme::BG);
  EXPECT_EQ(driver.call({"ttk::style", "configure", "Accent.TButton", "-background"}),
            agent_theme::BRAND);
  EXPECT_EQ(driver.call({"ttk::style", "theme", "use"}), "clam");

  // A row is widget, option, expected value, used by position, so a row with fewer than three
  // strings would read past its end. Values are compared as text, which is why the spinbox limits
  // in the table are written "1.0" and "30.0".
  for (const auto& option : c.options) {
    EXPECT_EQ(driver.call({option[0], "cget", option[1]}), option[2])
        << option[0] << " " << option[1];
  }

  // Only the window's own buttons end it: cancel writes nothing and run() says so.
  session->press_button(".main.buttons.cancel");
  // result() waits until run() has returned, so the two file checks below look at the final state.
  // A window still open gives an empty optional, which is not equal to false and fails here too.
  EXPECT_EQ(session->result(), false);
  EXPECT_FALSE(fs::exists(config_path()));
  EXPECT_FALSE(fs::exists(cache_path()));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SettingsLook,
    ::testing::Values(
        LookCase{"Reminder",
                 "reminder",
                 "Halvenor 提醒设置",
                 400,
                 220,
                 {{".main.title", "-text", "提醒设置（无需密码）"},
                  {".main.title", "-font", "Arial 14 bold"},
                  {".main.form.lead_label", "-text", "提前提醒（分钟）:"},
                  {".main.form.remind_spin", "-from", "1.0"},
                  {".main.form.remind_spin", "-to", "30.0"},
                  {".main.form.remind_spin", "-width", "10"},
                  {".main.form.remind_spin", "-textvariable", "remind_var"},
                  // Classic widgets take the theme's colours from the option database.
                  {".main.form.remind_spin", "-background", "#FFFFFF"},
                  {".main.form.remind_entry", "-selectbackground", "#C7D2FE"},
                  {".main.form.lead_label", "-background", "#F8FAFC"},
                  {".main.form.text_label", "-text", "提醒文本:"},
                  {".main.form.remind_entry", "-width", "40"},
                  {".main.form.remind_entry", "-textvariable", "remind_msg_var"},
                  {".main.form.hint", "-text", "（提醒设置保存在本地，不会被后端覆盖）"},
                  {".main.form.hint", "-font", "Arial 8"},
                  {".main.form.hint", "-foreground", "#9CA3AF"},
                  {".main.buttons.save", "-text", "保存"},
                  {".main.buttons.save", "-style", "Accent.TButton"},
                  {".main.buttons.cancel", "-text", "取消"},
                  {".main.buttons.cancel", "-style", "Secondary.TButton"}}},
        LookCase{"Admin",
                 "admin",
                 "Halvenor 管理员设置",
                 520,
                 420,
                 {{".main.title", "-text", "管理员设置（仅限管理员）"},
                  {".main.card", "-text", "设备信息"},
                  {".main.card", "-style", "Card.TLabelframe"},
                  {".main.card.device_id", "-style", "Card.TLabel"},
                  {".main.card.device_id", "-foreground", "#4B5563"},
                  {".main.card.hint", "-text", "（设备信息由硬件绑定，不可修改）"},
                  {".main.card.hint", "-foreground", "#9CA3AF"},
                  {".main.form.label0", "-text", "后端服务器地址:"},
                  {".main.form.label1", "-text", "更新源路径:"},
                  {".main.form.label2", "-text", "NAS 账号(可选):"},
                  {".main.form.label3", "-text", "NAS 密码(可选):"},
                  {".main.form.entry0", "-width", "50"},
                  {".main.form.entry3", "-show", "*"},
                  {".main.form.password_hint", "-text",
                   "（仅用于连接 NAS 更新源；留空则复用当前会话凭据）"},
                  {".main.buttons.exit", "-text", "退出 Agent"},
                  {".main.buttons.exit", "-style", "Danger.TButton"},
                  {".main.buttons.save", "-text", "保存配置"},
                  {".main.buttons.save", "-style", "Accent.TButton"},
                  {".main.buttons.cancel", "-style", "Secondary.TButton"}}}),
    [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------------------------
// Initial values

TEST_F(Settings, ReminderFieldsStartFromTheRunningConfigurationOrTheDefaults) {
  struct Case {
    const char* name;
    bool attached;
    int lead;
    std::string message;
    // What the Tcl variables should hold. The lead is text here because Tk gives every value back
    // as a string.
    std::string shown_lead, shown_message;
  };
  // The lead is taken when it lies in the spinbox's range of 1 to 30, so 12 and 7 stay and 45 is
  // shown as 5. An empty text gives way to the default message, and a window with nothing attached
  // starts from both defaults.
  const std::vector<Case> cases = {
      {"attached", true, 12, kHostile, "12", kHostile},
      {"attached, empty text", true, 7, "", "7", AgentConfig::DEFAULT_REMIND_MESSAGE},
      {"attached, lead out of range", true, 45, "x", "5", "x"},
      {"nothing attached", false, 0, "", "5", AgentConfig::DEFAULT_REMIND_MESSAGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // agent() makes the configuration in the first pass and returns the same one afterwards, so
    // each pass has to set both fields again. In the last case they are set as well, but open()
    // hands the window no configuration, and the defaults must appear.
    agent().remind_before_minutes = c.lead;
    agent().remind_message.set(c.message);
    auto session = open("reminder", c.attached);
    EXPECT_EQ(session->variable("remind_var"), c.shown_lead);
    EXPECT_EQ(session->variable("remind_msg_var"), c.shown_message);
    // The entry shows the text itself, not what Tcl would make of it.
    EXPECT_EQ(session->driver.call({".main.form.remind_entry", "get"}), c.shown_message);
    // Destroying the root window ends its event loop without a save, so run() returns false.
    // Waiting for that result keeps one pass's window from overlapping the next one's.
    session->driver.call({"destroy", "."});
    EXPECT_EQ(session->result(), false);
  }
}

// One starting situation of the administrator window: what the file and the running agent hold,
// followed by what the card and the four fields must then show.
struct AdminCase {
  std::string name;
  bool attached;
  std::string file;  // config.json, "" for none
  // Values set on the running configuration, by key. They are used only when `attached` is true,
  // and a key that the test's chain of comparisons does not list is passed over silently, so a new
  // key needs a line there too.
  std::map<std::string, std::string> running;
  // The expected card texts. The two identifiers are given without the "..." that the test adds,
  // and already cut: "0123456789abcdefXYZ" is expected as its first 16 characters,
  // "0123456789abcdef".
  std::string device_id, hardware_id, device_name, user;
  // The expected contents of the entry fields; the password is the clear text, even where the file
  // holds its protected form.
  std::string backend, update_source, nas_user, nas_password;
};
void PrintTo(const AdminCase& c, std::ostream* os) {
  *os << c.name;
}

class SettingsAdminStart : public Settings, public ::testing::WithParamInterface<AdminCase> {};

// Sets up the file and the running configuration with different values for the same setting, so
// that each label and field shows which of the two it was filled from.
TEST_P(SettingsAdminStart, CardAndFieldsComeFromTheRightSource) {
  const AdminCase& c = GetParam();
  // The file has to be there before agent() or open() is called: both the running configuration
  // and the window take values from it when they are made.
  if (!c.file.empty()) {
    testing::write_file(config_path(), c.file);
  }
  if (c.attached) {
    // Made from the file written above. The values set below replace what it loaded, and a key
    // missing from the case's map keeps the value the configuration started with.
    AgentConfig& running = agent();
    for (const auto& [key, value] : c.running) {
      if (key == "device_id")
        running.device_id.set(value);
      if (key == "device_name")
        running.device_name.set(value);
      if (key == "target_username")
        running.target_username.set(value);
      if (key == "update_source")
        running.update_source.set(value);
      if (key == "nas_username")
        running.nas_username.set(value);
      if (key == "nas_password")
        running.nas_password.set(value);
      if (key == "backend_url")
        running.backend_url.set(value);
    }
  }
  auto session = open("admin", c.attached);
  // The dots follow the identifier whatever its length: "短ID" is shown as "短ID...", and an empty
  // device_id leaves only the dots after the label.
  EXPECT_EQ(text_of(*session, ".main.card.device_id"), "设备 ID:   " + c.device_id + "...");
  EXPECT_EQ(text_of(*session, ".main.card.hardware_id"), "硬件 ID:   " + c.hardware_id + "...");
  EXPECT_EQ(text_of(*session, ".main.card.device_name"), "设备名:    " + c.device_name);
  EXPECT_EQ(text_of(*session, ".main.card.username"), "Windows 用户: " + c.user);
  EXPECT_EQ(session->variable("backend_url_var"), c.backend);
  EXPECT_EQ(session->variable("update_source_var"), c.update_source);
  EXPECT_EQ(session->variable("nas_user_var"), c.nas_user);
  // Reads the variable behind the entry, which holds the real text; the asterisks are only how the
  // entry draws it. A value protected in the file must arrive here as "pw".
  EXPECT_EQ(session->variable("nas_pwd_var"), c.nas_password);
  // Nothing in the card can be edited: labels only.
  EXPECT_EQ(session->driver.call({"winfo", "class", ".main.card.device_id"}), "TLabel");
  session->driver.call({"destroy", "."});
  EXPECT_EQ(session->result(), false);
}

// The device name expected when neither the agent nor a file gives one. It is asked for at run
// time, so the case holds on whatever machine runs the tests.
const std::string kHostName = [] {
  const std::string name = agent_reconfig::_get_hostname();
  return name;
}();

// The cases go down the sources in turn: the running value, then the file's, then a fixed text or
// default. A missing key and an empty one differ: without "update_source" in the file the default
// URL is shown, while "update_source": "" stays empty. In the same way a missing device_id shows
// "未注册" and an empty one shows nothing.
INSTANTIATE_TEST_SUITE_P(
    Sources, SettingsAdminStart,
    ::testing::Values(
        AdminCase{"Attached",
                  true,
                  "{\"backend_url\": \"http://file\", \"device_id\": \"file-device\", "
                  "\"device_name\": \"file-name\", \"update_source\": \"\\\\\\\\nas\\\\file\", "
                  "\"nas_username\": \"file-user\", \"nas_password\": \"dpapi:RkFLRVtraWRdd3A=\"}",
                  {{"device_id", "0123456789abcdefXYZ"},
                   {"device_name", "running-name"},
                   {"target_username", "kid"},
                   {"update_source", "https://running/src"},
                   {"nas_username", "running-user"},
                   {"nas_password", "running-pw"},
                   {"backend_url", "http://running"}},
                  "0123456789abcdef",
                  "4c4c4544-0042-35",
                  "running-name",
                  "kid",
                  // The address always comes from the file, never from the running agent.
                  "http://file",
                  "https://running/src",
                  "running-user",
                  "running-pw"},
        AdminCase{"AttachedButEmptyFallsBackToTheFile",
                  true,
                  "{\"backend_url\": \"http://file\", \"device_id\": \"\", "
                  "\"device_name\": \"file-name\", \"update_source\": \"\", "
                  "\"nas_username\": \"file-user\", \"nas_password\": \"dpapi:RkFLRVtraWRdd3A=\"}",
                  {{"device_id", ""}, {"update_source", ""}, {"nas_username", ""}},
                  // An empty device_id in the file is shown as it is.
                  "",
                  "4c4c4544-0042-35",
                  "file-name",
                  "(由服务器配置)",
                  "http://file",
                  "",
                  "file-user",
                  "pw"},
        AdminCase{"FileOnly",
                  false,
                  "{\"backend_url\": \"http://file\", \"device_id\": \"短ID\", "
                  "\"device_name\": \"[exit] $x {\", \"nas_password\": \"not-protected\"}",
                  {},
                  "短ID",
                  "未获取",
                  "[exit] $x {",
                  "(由服务器配置)",
                  "http://file",
                  std::string(DEFAULT_HTTP_UPDATE_URL),
                  "",
                  // An older clear-text value passes unchanged.
                  "not-protected"},
        AdminCase{"Neither",
                  false,
                  "",
                  {},
                  "未注册",
                  "未获取",
                  kHostName,
                  "(由服务器配置)",
                  "",
                  std::string(DEFAULT_HTTP_UPDATE_URL),
                  "",
                  ""}),
    [](const auto& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------------------------
// The reminder save

struct ReminderSaveCase {
  std::string name;
  std::string cache_before;  // "" for no file
  // Put into the Tcl variables as they stand, so the lead can be text that a spinbox would not
  // produce by its arrows, such as " 4.9 ".
  std::string typed_lead, typed_text;
  // The lead after checking and rounding, expected both in the file and in the running
  // configuration.
  int saved_lead;
  std::string saved_text;
  // Compared as a whole, so the order of the keys, the indent of two blanks and the missing line
  // end after the last brace all count.
  std::string cache_after;  // the file's form, "\n" line ends
};
void PrintTo(const ReminderSaveCase& c, std::ostream* os) {
  *os << c.name;
}

class SettingsReminderSave : public Settings,
                             public ::testing::WithParamInterface<ReminderSaveCase> {};

// Covers a save that succeeds, from typed text to both places that hold the setting. The
// comparisons are made while the success box is still up, which shows that the box reports work
// already done.
TEST_P(SettingsReminderSave, WritesTheCacheFileThenTheRunningConfiguration) {
  const ReminderSaveCase& c = GetParam();
  // Each test has a temporary folder of its own, so leaving the file out is enough for a case that
  // starts with no cache.
  if (!c.cache_before.empty()) {
    testing::write_file(cache_path(), c.cache_before);
  }
  // Neither 10 nor "before" is the expected result of a case, so a save that forgot the running
  // configuration could not pass unnoticed.
  agent().remind_before_minutes = 10;
  agent().remind_message.set("before");
  auto session = open("reminder", true);
  session->set_variable("remind_var", c.typed_lead);
  session->set_variable("remind_msg_var", c.typed_text);
  session->press_button(".main.buttons.save");

  const testing::MessageBoxView box = session->driver.wait_for_message_box();
  EXPECT_EQ(box.title, "保存成功");
  EXPECT_EQ(box.message, "提醒设置已保存。");
  EXPECT_EQ(box.icon, "info");
  // The file is written before the box shows; the running configuration too.
  EXPECT_EQ(settings_file_text(cache_path()), with_line_ends(c.cache_after));
  // The window stores these from the UI worker's thread and the test reads them from its own.
  // Having seen the box first gives the order: both must be stored before it opens.
  EXPECT_EQ(agent().remind_before_minutes.load(), c.saved_lead);
  EXPECT_EQ(agent().remind_message.get(), c.saved_text);
  session->press_box("ok");
  EXPECT_EQ(session->result(), true);
}

// A lead of 45 lies outside 1 to 30 and becomes 5, while 30 is still accepted. " 4.9 " loses its
// blanks and its fraction and becomes 4, not 5. In the last case the two reminder keys change
// where they stand, between the keys the policy wrote, instead of moving to the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsReminderSave,
    ::testing::Values(
        ReminderSaveCase{"OutOfRangeLeadBecomesFive", "", "45", "hello", 5, "hello",
                         "{\n  \"remind_before_minutes\": 5,\n  \"remind_message\": \"hello\"\n}"},
        ReminderSaveCase{"EmptyTextBecomesTheDefault", "", "3", "", 3,
                         AgentConfig::DEFAULT_REMIND_MESSAGE,
                         "{\n  \"remind_before_minutes\": 3,\n  \"remind_message\": "
                         "\"时间快到了，请保存你的工作！\"\n}"},
        ReminderSaveCase{"TclSyntaxIsSavedLiterally", "", "30", kHostile, 30, kHostile,
                         "{\n  \"remind_before_minutes\": 30,\n  \"remind_message\": \"[exit] "
                         "$x {\"\n}"},
        ReminderSaveCase{"RealNumberIsCutToAWholeOne", "", " 4.9 ", "a", 4, "a",
                         "{\n  \"remind_before_minutes\": 4,\n  \"remind_message\": \"a\"\n}"},
        ReminderSaveCase{
            "OtherKeysOfTheCacheStayInTheirPlaces",
            "{\"cached_at\": \"2026-12-01T08:00:00+00:00\", \"remind_before_minutes\": 9, "
            "\"daily_limit\": 90, \"remind_message\": \"old\", \"dry_run\": false}",
            "2", "new", 2, "new",
            "{\n  \"cached_at\": \"2026-12-01T08:00:00+00:00\",\n  \"remind_before_minutes\": 2,\n"
            "  \"daily_limit\": 90,\n  \"remind_message\": \"new\",\n  \"dry_run\": false\n}"}),
    [](const auto& param_info) { return param_info.param.name; });

// Two kinds of failure take the same way out: a lead that is no number, and a cache file that
// cannot be updated without losing its content. Either way the person gets a plain sentence, the
// log gets the technical reason, and the file and the running configuration stay untouched.
TEST_F(Settings, AReminderSaveThatFailsShowsWhyWritesNothingAndStaysOpen) {
  struct Case {
    const char* name;
    std::string cache_before;
    std::string typed_lead;
    // What the box says, in the window's language, naming the field or the file; the
    // technical reason goes to the log.
    std::string message;
    // A piece of the log line, enough to tell the causes apart where the box shows the same text
    // for both.
    std::string logged;
  };
  const std::string kNotANumber = "“提前提醒（分钟）”必须是一个整数，例如 5。";
  // Shared by broken JSON and by valid JSON that is a list: there are no keys to update in either,
  // and the window refuses instead of replacing the file.
  const std::string kDamaged =
      "无法读取提醒设置所在的文件 policy_cache.json（文件已损坏或无法访问），提醒设置未保存。";
  const std::vector<Case> cases = {
      {"letters for the lead", "", "abc", kNotANumber, "expected integer but got 'abc'"},
      {"Tcl syntax for the lead", "", kHostile, kNotANumber,
       "expected integer but got '[exit] $x {'"},
      {"cache file not JSON", "{not json", "5", kDamaged, "Reminder settings not saved: "},
      {"cache file a list", "[1, 2]", "5", kDamaged, "does not hold a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder lasts for the whole test, so a file from the pass before has to go. Removing a
    // file that does not exist is no error, which covers the first pass.
    fs::remove(cache_path());
    if (!c.cache_before.empty()) {
      testing::write_file(cache_path(), c.cache_before);
    }
    // The configuration is shared by all passes as well; setting it again gives each of them the
    // same known state to compare with after the failed save.
    agent().remind_before_minutes = 10;
    agent().remind_message.set("before");
    auto session = open("reminder", true);
    session->set_variable("remind_var", c.typed_lead);
    session->set_variable("remind_msg_var", "typed");
    session->press_button(".main.buttons.save");

    const testing::MessageBoxView box = session->driver.wait_for_message_box();
    EXPECT_EQ(box.title, "保存失败");
    EXPECT_EQ(box.icon, "error");
    EXPECT_EQ(box.message, c.message);
    EXPECT_TRUE(log.contains("[ERROR] Reconfig: Reminder settings not saved: "));
    EXPECT_TRUE(log.contains(c.logged)) << ::testing::PrintToString(log.lines());
    session->press_box("ok");
    // Another try is possible: the window is still there, the fields as typed.
    EXPECT_EQ(session->variable("remind_msg_var"), "typed");
    EXPECT_TRUE(session->still_open());
    // settings_file_text() returns "(no file)" for a missing file, so one comparison checks both
    // that no file was created and that a damaged one kept its exact bytes.
    EXPECT_EQ(settings_file_text(cache_path()),
              c.cache_before.empty() ? std::string("(no file)") : c.cache_before);
    EXPECT_EQ(agent().remind_before_minutes.load(), 10);
    EXPECT_EQ(agent().remind_message.get(), "before");
    session->press_button(".main.buttons.cancel");
    EXPECT_EQ(session->result(), false);
  }
}

// With nothing attached the cache file is the only result of a save. The window is given the path
// of config.json, and the reminder still lands in policy_cache.json in the same folder.
TEST_F(Settings, TheStandAloneReminderSaveNeedsNoRunningAgent) {
  auto session = open("reminder", false);
  // Only the lead is typed. The text keeps the default it started with, and the save writes that
  // default out in full instead of leaving the key away.
  session->set_variable("remind_var", "8");
  session->press_button(".main.buttons.save");
  EXPECT_EQ(session->driver.wait_for_message_box().title, "保存成功");
  session->press_box("ok");
  EXPECT_EQ(session->result(), true);
  EXPECT_EQ(settings_file_text(cache_path()),
            with_line_ends("{\n  \"remind_before_minutes\": 8,\n  \"remind_message\": "
                           "\"时间快到了，请保存你的工作！\"\n}"));
}

// ---------------------------------------------------------------------------------------------
// The administrator save

TEST_F(Settings, AnEmptyAddressIsRefusedAndNothingIsWritten) {
  testing::write_file(config_path(), "{\"backend_url\": \"http://old\"}");
  auto session = open("admin", true);
  // Blanks only, not an empty string: the address is trimmed before it is checked, so this must
  // count as empty.
  session->set_variable("backend_url_var", "   ");
  session->press_button(".main.buttons.save");
  const testing::MessageBoxView box = session->driver.wait_for_message_box();
  EXPECT_EQ(box.title, "输入错误");
  EXPECT_EQ(box.message, "后端服务器地址不能为空");
  EXPECT_EQ(box.icon, "error");
  session->press_box("ok");
  EXPECT_TRUE(session->still_open());
  // The starting text is on one line, while a save writes an indented form. Equality therefore
  // shows that the file was not rewritten, even with the same values.
  EXPECT_EQ(settings_file_text(config_path()), "{\"backend_url\": \"http://old\"}");
  session->press_button(".main.buttons.cancel");
  EXPECT_EQ(session->result(), false);
}

// The question comes before anything is stored, so "no" must leave the file, the running address
// and the window as they were. The yes side is covered by the SettingsAdminSave cases.
TEST_F(Settings, AChangedAddressIsAskedAboutAndNoWritesNothing) {
  const std::string before = "{\"backend_url\": \"http://old\", \"device_id\": \"dev-1\"}";
  testing::write_file(config_path(), before);
  // Made once the file exists, so the running agent starts with the old address, the one that must
  // still be there after "no".
  agent();
  auto session = open("admin", true);
  session->set_variable("backend_url_var", "http://new");
  session->press_button(".main.buttons.save");
  const testing::MessageBoxView box = session->driver.wait_for_message_box();
  EXPECT_EQ(box.title, "确认修改");
  EXPECT_EQ(box.message,
            "已检测到后端地址变更。\n\nAgent 下一次心跳将使用新地址注册。\n\n是否继续？");
  EXPECT_EQ(box.icon, "question");
  EXPECT_EQ(box.buttons, (std::vector<std::string>{"yes", "no"}));
  session->press_box("no");
  EXPECT_TRUE(session->still_open());
  EXPECT_EQ(settings_file_text(config_path()), before);
  EXPECT_EQ(agent().backend_url.get(), "http://old");
  session->press_button(".main.buttons.cancel");
  EXPECT_EQ(session->result(), false);
}

struct AdminSaveCase {
  std::string name;
  std::string file_before;
  // The four fields as typed.
  std::string backend, update_source, nas_user, nas_password;
  // Whether the change of address brings up the question. It also says what becomes of the
  // identity: after a "yes" the running device_id must be empty, otherwise it must be the one from
  // before the save.
  bool asks;
  std::string file_after;
  // The address as saved and as the running agent then has it.
  std::string backend_after;
};
void PrintTo(const AdminSaveCase& c, std::ostream* os) {
  *os << c.name;
}

class SettingsAdminSave : public Settings, public ::testing::WithParamInterface<AdminSaveCase> {};

// Follows one save through to both results, the exact text of the file and the fields of the
// running configuration. The cases differ only in the file they start from and in what is typed.
TEST_P(SettingsAdminSave, KeepsTheFilesOtherKeysAndUpdatesTheRunningConfigurationAfterIt) {
  const AdminSaveCase& c = GetParam();
  if (!c.file_before.empty()) {
    testing::write_file(config_path(), c.file_before);
  }
  AgentConfig& running = agent();
  // A copy taken before the save, because the save may clear the field and the original could not
  // be compared afterwards.
  const std::string running_device = running.device_id.get();
  auto session = open("admin", true);
  session->set_variable("backend_url_var", c.backend);
  session->set_variable("update_source_var", c.update_source);
  session->set_variable("nas_user_var", c.nas_user);
  session->set_variable("nas_pwd_var", c.nas_password);
  session->press_button(".main.buttons.save");
  if (c.asks) {
    EXPECT_EQ(session->driver.wait_for_message_box().title, "确认修改");
    // press() and not press_box(): the latter waits until no box is up, but "yes" leads straight
    // to the success box, so that wait would run out and throw.
    session->driver.press("yes");
  }
  // Waits for the title, since the question answered just above may still be on screen for a
  // moment and would otherwise be taken for the result.
  const testing::MessageBoxView box = session->wait_for_box_titled("保存成功");
  EXPECT_EQ(box.message, "配置已保存并立即生效。");
  EXPECT_EQ(settings_file_text(config_path()), with_line_ends(c.file_after));
  EXPECT_EQ(running.backend_url.get(), c.backend_after);
  // The configuration must hold the trimmed text, as the file does: " admin " typed as the account
  // becomes "admin" in both.
  EXPECT_EQ(running.update_source.get(), std::string(trim(c.update_source)));
  EXPECT_EQ(running.nas_username.get(), std::string(trim(c.nas_user)));
  // A password is never trimmed: its blanks are part of it.
  EXPECT_EQ(running.nas_password.get(), c.nas_password);
  // The running identity goes where the file's goes: with a new backend, the device registers
  // again at the next pass.
  EXPECT_EQ(running.device_id.get(), c.asks ? std::string() : running_device);
  session->press_box("ok");
  EXPECT_EQ(session->result(), true);
}

// The file of a registered device, in the layout a save writes. The backslashes are escaped twice,
// for C++ and for JSON: eight in the source are four in the file and two in the path \\nas\old.
const std::string kRegistered =
    "{\n  \"backend_url\": \"http://old\",\n  \"device_id\": \"dev-1\",\n  \"device_name\": "
    "\"pc\",\n  \"target_username\": \"kid\",\n  \"update_source\": \"\\\\\\\\nas\\\\old\"\n}";

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsAdminSave,
    ::testing::Values(
        // Changing only the update source keeps the registration: the device is not registered
        // a second time at the next start.
        AdminSaveCase{"SameAddressKeepsTheIdentity", kRegistered, "http://old", "\\\\nas\\new", "",
                      "", false,
                      "{\n  \"backend_url\": \"http://old\",\n  \"device_id\": \"dev-1\",\n  "
                      "\"device_name\": \"pc\",\n  \"target_username\": \"kid\",\n  "
                      "\"update_source\": \"\\\\\\\\nas\\\\new\",\n  \"nas_username\": \"\",\n  "
                      "\"nas_password\": \"\"\n}",
                      "http://old"},
        // A new backend registers the device afresh: only device_id goes.
        AdminSaveCase{"NewAddressDropsOnlyTheIdentity", kRegistered, " http://new ", "\\\\nas\\old",
                      "admin", "pw", true,
                      "{\n  \"backend_url\": \"http://new\",\n  \"device_name\": \"pc\",\n  "
                      "\"target_username\": \"kid\",\n  \"update_source\": "
                      "\"\\\\\\\\nas\\\\old\",\n  \"nas_username\": \"admin\",\n  "
                      "\"nas_password\": \"" +
                          kProtectedPw + "\"\n}",
                      "http://new"},
        // No file yet: the four keys in their order, an empty old address asks nothing.
        AdminSaveCase{"NoFileYet", "", "http://first", std::string(DEFAULT_HTTP_UPDATE_URL), "", "",
                      false,
                      "{\n  \"backend_url\": \"http://first\",\n  \"update_source\": \"" +
                          std::string(DEFAULT_HTTP_UPDATE_URL) +
                          "\",\n  \"nas_username\": \"\",\n  \"nas_password\": \"\"\n}",
                      "http://first"},
        // The agent's requests add their own paths: the "/" at the end goes.
        AdminSaveCase{"SlashesAtTheEndGo", "", "https://backend.example:8443//", "", "", "", false,
                      "{\n  \"backend_url\": \"https://backend.example:8443\",\n  "
                      "\"update_source\": \"\",\n  \"nas_username\": \"\",\n  "
                      "\"nas_password\": \"\"\n}",
                      "https://backend.example:8443"},
        // Blanks at the ends of a password are part of it: the share login needs them.
        AdminSaveCase{"APasswordIsNeverTrimmed", "{\"backend_url\": \"http://old\"}", "http://old",
                      "", " admin ", " pw ", false,
                      "{\n  \"backend_url\": \"http://old\",\n  \"update_source\": \"\",\n  "
                      "\"nas_username\": \"admin\",\n  \"nas_password\": "
                      "\"dpapi:RkFLRVtraWRdIHdwIA==\"\n}",
                      "http://old"},
        AdminSaveCase{"TclSyntaxIsSavedLiterally", "{\"backend_url\": \"http://old\"}",
                      "http://old", kHostile, kHostile, kHostile, false,
                      "{\n  \"backend_url\": \"http://old\",\n  \"update_source\": \"[exit] $x "
                      "{\",\n  \"nas_username\": \"[exit] $x {\",\n  \"nas_password\": "
                      "\"dpapi:RkFLRVtraWRdeyB4JCBddGl4ZVs=\"\n}",
                      "http://old"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(Settings, AWriteFailureNamesThePathAndLeavesTheRunningConfigurationAlone) {
  // The configuration file's folder is a file: nothing can be written under it.
  const fs::path blocked = dir / "blocked";
  // A plain file where a folder is needed makes the write fail on every system and for every
  // account, which changed permissions would not do for an administrator.
  testing::write_file(blocked, "a file, not a folder");
  const fs::path path = blocked / "config.json";
  // Differs from the typed address, yet no question is expected: the window compares with the
  // file's old address, and here there is no file, so the first box is already the failure.
  agent().backend_url.set("http://running");
  auto session = open("admin", true, path);
  session->set_variable("backend_url_var", "http://new");
  session->press_button(".main.buttons.save");
  const testing::MessageBoxView box = session->driver.wait_for_message_box();
  EXPECT_EQ(box.title, "保存失败");
  // The path, then the system's own reason on a line of its own.
  const std::string first_lines = "无法写入配置文件:\n" + path_to_utf8(path) + "\n";
  // Only the beginning can be compared exactly, because the reason after it is the system's own
  // wording. The next check makes sure that some reason follows.
  ASSERT_TRUE(box.message.starts_with(first_lines)) << box.message;
  EXPECT_GT(box.message.size(), first_lines.size()) << "no reason on the last line";
  session->press_box("ok");
  EXPECT_TRUE(session->still_open());
  // The running configuration is changed only after the file has been written. Otherwise the agent
  // would use an address that is gone at its next start.
  EXPECT_EQ(agent().backend_url.get(), "http://running");
  EXPECT_TRUE(log.contains("[ERROR] Reconfig: Failed to save config: "))
      << ::testing::PrintToString(log.lines());
  session->press_button(".main.buttons.cancel");
  EXPECT_EQ(session->result(), false);
}

// The installation's template only supplies starting values. The save goes to
// .halvenor/config.json under the home folder, as JSON, and has to create the .halvenor folder,
// since the test makes only the home folder.
TEST_F(Settings, AFirstSaveFromTheInstallationTemplateGoesToTheUsersFile) {
  const fs::path home = dir / "home";
  fs::create_directories(home);
  // Points the home folder into the temporary one until the end of the test. It is declared before
  // the session, so it is undone only after the window has gone.
  testing::EnvOverride home_variable(testing::kHomeVariable, path_to_utf8(home));
  const fs::path template_path = dir / "config.ini.template";
  // Each odd line checks one rule of the template's reader: "device_name=pc=1" splits at the first
  // "=" and gives "pc=1", a line without "=" is skipped, "[update]=x" counts as a section line in
  // spite of its "=", and blanks around a key and its value are dropped.
  testing::write_file(template_path,
                      "[agent]\nbackend_url = http://from-template\ndevice_name=pc=1\n"
                      "no equals sign\n[update]=x\n  nas_username = admin  \n");
  auto session = open("admin", false, template_path);
  EXPECT_EQ(session->variable("backend_url_var"), "http://from-template");
  EXPECT_EQ(session->variable("nas_user_var"), "admin");
  EXPECT_EQ(text_of(*session, ".main.card.device_name"), "设备名:    pc=1");
  session->press_button(".main.buttons.save");
  const testing::MessageBoxView box = session->driver.wait_for_message_box();
  EXPECT_EQ(box.title, "保存成功");
  // Nothing is attached: the agent reads the file at its next start.
  EXPECT_EQ(box.message, "配置已保存，重启 Agent 后生效。");
  session->press_box("ok");
  EXPECT_EQ(session->result(), true);
  // The three keys read from the template come first, in its order, followed by the two it lacked.
  // No section name may turn up as a key.
  EXPECT_EQ(
      settings_file_text(home / ".halvenor" / "config.json"),
      with_line_ends("{\n  \"backend_url\": \"http://from-template\",\n  \"device_name\": "
                     "\"pc=1\",\n  \"nas_username\": \"admin\",\n  \"update_source\": \"" +
                     std::string(DEFAULT_HTTP_UPDATE_URL) + "\",\n  \"nas_password\": \"\"\n}"));
  // The template itself is left as it was.
  EXPECT_NE(testing::read_file(template_path).find("[agent]"), std::string::npos);
}

// Only the refusal can run inside the test program, because a "yes" would end the program itself;
// the next test covers that in a child process.
TEST_F(Settings, ExitAgentAnsweredNoLeavesEverythingAsItWas) {
  auto session = open("admin", true);
  session->press_button(".main.buttons.exit");
  const testing::MessageBoxView box = session->driver.wait_for_message_box();
  EXPECT_EQ(box.title, "退出 Agent");
  EXPECT_EQ(box.message, "确定要退出 Halvenor Agent 吗？\n退出后将不再守护本机。");
  EXPECT_EQ(box.buttons, (std::vector<std::string>{"yes", "no"}));
  session->press_box("no");
  EXPECT_TRUE(session->still_open());
  session->press_button(".main.buttons.cancel");
  EXPECT_EQ(session->result(), false);
}

// "Yes" ends the process at once with exit code 0, whatever else is running: the test runs the
// window in a child process of its own and answers it from the window's own event loop.
TEST_F(Settings, ExitAgentAnsweredYesEndsTheProcessWithCodeZero) {
  // In this style the child starts the test program afresh and runs up to the statement. A plain
  // fork would copy only the calling thread, and the UI worker that earlier tests may have started
  // would be missing in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The window is made directly, without a SettingsSession, so the child's one thread has to press
  // the exit button and answer the box through timers set before run(). If run() returned, the
  // child would end with code 3, and the expected code 0 would not be met.
  EXPECT_EXIT(
      {
        ConfigWindow window(config_path(), platform.secrets, &agent(), "admin");
        tk::Interpreter& tk = TestAccess<ConfigWindow>{window}.root();
        tk.after(0, [&tk] { tk.call({".main.buttons.exit", "invoke"}); });
        std::function<void()> answer = [&] {
          // The box opens only after the button's timer has run, so the first look may come too
          // early. The box handles events while it waits for its answer, which lets this timer go
          // on running.
          if (testing::find_message_box(tk)) {
            testing::press_message_box_button(tk, "yes");
          } else {
            // Asks again in 10 ms until the box is there; after the press no further timer is set.
            // `answer` refers to itself, so it has to live as long as the event loop runs, which
            // it does as a local of the block that calls run().
            tk.after(10, answer);
          }
        };
        tk.after(10, answer);
        window.run();
        std::fputs("the window returned instead of ending the process\n", stderr);
        std::exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// Pictures of both windows, with the theme applied

TEST_F(Settings, PicturesOfBothWindows) {
  // Gives the administrator window's card and address field something to show, so that its picture
  // is not one of placeholders.
  testing::write_file(config_path(),
                      "{\"backend_url\": \"https://backend.example:8443\", \"device_id\": "
                      "\"3f2a9c41-77d0-4b8e-9a51-2c6d0e8f1b7a\", \"device_name\": \"kids-pc\"}");
  for (const auto& [mode, name] :
       {std::pair<std::string, std::string>{"reminder", "settings_reminder"},
        {"admin", "settings_admin"}}) {
    // One session per pass. If the wait below fails and leaves the test early, the session's
    // destructor still closes the window and joins its thread.
    auto session = open(mode, false);
    // The window manager maps it a moment after run() has shown it.
    ASSERT_TRUE(testing::wait_until([&] {
      return session->driver.call({"winfo", "ismapped", "."}) == "1";
    }));
    // The lambda runs on the UI worker, so it takes its own copy of the name instead of referring
    // to the loop's variable.
    const testing::RgbImage picture = session->driver.on_window([name = name](tk::Interpreter& tk) {
      // Brings the window in front of whatever might cover it, and the update then lets Tk finish
      // its pending drawing before the picture is taken.
      tk.call({"raise", "."});
      tk.call({"update"});
      // The check handed over asks for the same two colours as the expectations below, so the
      // picture is judged by one measure in both places.
      return testing::keep_window_picture(tk, ".", name, [](const testing::RgbImage& image) {
        return testing::shows_color(image, agent_theme::BRAND) &&
               testing::shows_color(image, agent_theme::BG, 2);
      });
    });
    // The accent button and the window background are on screen.
    EXPECT_TRUE(testing::shows_color(picture, agent_theme::BRAND)) << name;
    EXPECT_TRUE(testing::shows_color(picture, agent_theme::BG, 2)) << name;
    // Has to come before the next pass: the window ends here without a save, and result() confirms
    // it has gone before the second mode opens.
    session->driver.call({"destroy", "."});
    EXPECT_EQ(session->result(), false);
  }
}

}  // namespace
}  // namespace halvenor
