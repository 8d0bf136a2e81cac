// The settings saves against the running agent and against what a parent types: the agent's own
// saves that meet a window's save, a new backend address and the identity that goes with it, the
// addresses that are refused, the password that is kept as typed or cannot be kept, the
// configuration file that Notepad marked or that cannot be read, and the tool's own failures.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/agent_main.h"
#include "backend/policy_sync.h"
#include "base/text.h"
#include "config/agent_config.h"
#include "support/backend_double.h"
#include "support/bounded_wait.h"
#include "support/env_override.h"
#include "support/line_end.h"
#include "support/test_access.h"
#include "ui/agent_reconfig.h"
#include "ui/settings_fixture.h"

namespace halvenor {
namespace {

namespace fs = std::filesystem;
using testing::kHomeVariable;
using testing::MessageBoxView;
using testing::Settings;
using testing::settings_file_text;
using testing::with_line_ends;

// A write of the agent's own (a heartbeat's save_local, a policy's _save_cache) started from
// inside a window's save, between its read of the file and its write: the moment when a second
// writer does harm. It returns once that writer waits for the file-write lock, or has already
// finished, as it would if the window's step did not hold the lock.
class AgentWriteDuringTheSave {
 public:
  AgentWriteDuringTheSave(AgentConfig& config, std::function<void()> write)
      : config_(config), write_(std::move(write)) {}
  ~AgentWriteDuringTheSave() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  void start() {
    thread_ = std::thread([this] {
      write_();
      done_ = true;
    });
    waited_ = testing::wait_until([this] {
      return done_.load() || TestAccess<AgentConfig>{config_}.file_write_waiters() > 0;
    });
  }
  // True once the writer has finished; false when it never reached the lock or never finished.
  bool finish() {
    const bool finished = testing::wait_until([this] { return done_.load(); });
    return waited_ && finished;
  }

 private:
  AgentConfig& config_;
  std::function<void()> write_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  bool waited_ = false;
};

// A registration or the first heartbeat saves config.json while a parent saves a new backend
// address: whatever the order, the file ends with the new address, never the old one.
TEST_F(Settings, TheAgentsOwnSaveDuringAnAdministratorSaveKeepsTheNewAddress) {
  testing::write_file(config_path(), R"({"backend_url": "http://old", "device_id": "dev-1"})");
  AgentConfig& running = agent();
  AgentWriteDuringTheSave heartbeat(running, [&running] { running.save_local(); });
  auto session = open("admin", true, std::nullopt, [&heartbeat] { heartbeat.start(); });
  session->set_variable("backend_url_var", "http://new");
  session->press_button(".main.buttons.save");
  EXPECT_EQ(session->driver.wait_for_message_box().title, "确认修改");
  session->driver.press("yes");
  EXPECT_EQ(session->wait_for_box_titled("保存成功").message, "配置已保存并立即生效。");
  session->press_box("ok");
  EXPECT_EQ(session->result(), true);
  ASSERT_TRUE(heartbeat.finish());

  const std::string file = settings_file_text(config_path());
  EXPECT_NE(file.find("\"backend_url\": \"http://new\""), std::string::npos) << file;
  EXPECT_EQ(file.find("http://old"), std::string::npos) << file;
  EXPECT_EQ(file.find("dev-1"), std::string::npos) << file;
}

// The policy cache saved by the agent (a pause pressed, a policy fetched) while the child saves
// the reminder: both updates are in the file.
TEST_F(Settings, ThePolicyCacheSavedDuringAReminderSaveKeepsEveryUpdate) {
  AgentConfig& running = agent();
  AgentWriteDuringTheSave pause(running, [&running] {
    running.pauses_today = 2;
    running._save_cache();
  });
  auto session = open("reminder", true, std::nullopt, [&pause] { pause.start(); });
  session->set_variable("remind_var", "8");
  session->set_variable("remind_msg_var", "save now");
  session->press_button(".main.buttons.save");
  EXPECT_EQ(session->driver.wait_for_message_box().title, "保存成功");
  session->press_box("ok");
  EXPECT_EQ(session->result(), true);
  ASSERT_TRUE(pause.finish());

  const std::string file = settings_file_text(cache_path());
  EXPECT_NE(file.find("\"remind_before_minutes\": 8"), std::string::npos) << file;
  EXPECT_NE(file.find("\"remind_message\": \"save now\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"pauses_today\": 2"), std::string::npos) << file;
}

// A new backend issues its own identity: the running agent drops the old one with the file's, its
// next pass registers with the new backend, and the file then holds the new id beside the new
// address.
TEST_F(Settings, ANewAddressRegistersTheDeviceWithTheNewBackend) {
  testing::BackendDouble old_backend;
  testing::BackendDouble new_backend;
  platform.processes.answer("whoami", "KIDS-PC\\xiaoming\r\n");
  old_backend.answer("POST", "/api/agent/register", {200, R"({"data": {"device_id": "dev-old"}})"});
  new_backend.answer("POST", "/api/agent/register", {200, R"({"data": {"device_id": "dev-new"}})"});
  testing::write_file(config_path(),
                      R"({"backend_url": ")" + old_backend.url() + R"(", "device_id": "dev-old"})");
  AgentConfig& running = agent();
  connect_to_backend(running, platform.services);

  auto session = open("admin", true);
  session->set_variable("backend_url_var", new_backend.url());
  session->press_button(".main.buttons.save");
  EXPECT_EQ(session->driver.wait_for_message_box().title, "确认修改");
  session->driver.press("yes");
  session->wait_for_box_titled("保存成功");
  session->press_box("ok");
  EXPECT_EQ(session->result(), true);
  EXPECT_EQ(running.device_id.get(), "");

  // The heartbeat's next pass.
  running.load_from_server();
  EXPECT_EQ(new_backend.requests_to("/api/agent/register").size(), 1u);
  EXPECT_TRUE(old_backend.requests_to("/api/agent/register").empty());
  EXPECT_EQ(running.device_id.get(), "dev-new");
  const std::string file = settings_file_text(config_path());
  EXPECT_NE(file.find("\"backend_url\": \"" + new_backend.url() + "\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"device_id\": \"dev-new\""), std::string::npos) << file;
}

// An address the agent cannot use is refused with the form it needs; nothing is written.
TEST_F(Settings, AnAddressWithoutHttpOrHttpsIsRefusedWithTheFormItNeeds) {
  const std::string before = R"({"backend_url": "http://old"})";
  for (const std::string typed :
       {"192.168.1.5:8000", "backend.example", "ftp://backend.example", "http://", "https:///",
        "http:/backend", "http://two words", "  htp://x  "}) {
    SCOPED_TRACE(typed);
    testing::write_file(config_path(), before);
    auto session = open("admin", true);
    session->set_variable("backend_url_var", typed);
    session->press_button(".main.buttons.save");
    const MessageBoxView box = session->driver.wait_for_message_box();
    EXPECT_EQ(box.title, "输入错误");
    EXPECT_EQ(box.message,
              "后端服务器地址应以 http:// 或 https:// 开头，后接主机名和端口，例如 "
              "http://192.168.1.5:8000");
    EXPECT_EQ(box.icon, "error");
    session->press_box("ok");
    EXPECT_TRUE(session->still_open());
    EXPECT_EQ(settings_file_text(config_path()), before);
    EXPECT_EQ(agent().backend_url.get(), "http://old");
    session->press_button(".main.buttons.cancel");
    EXPECT_EQ(session->result(), false);
  }
}

// The stand-alone tool has no running agent: no button to end one, and its save says when the
// change takes effect.
TEST_F(Settings, TheStandAloneToolHasNoAgentToEndAndSaysWhenASaveTakesEffect) {
  auto session = open("admin", false);
  EXPECT_EQ(session->driver.call({"winfo", "exists", ".main.buttons.exit"}), "0");
  session->set_variable("backend_url_var", "http://backend.example");
  session->press_button(".main.buttons.save");
  const MessageBoxView box = session->driver.wait_for_message_box();
  EXPECT_EQ(box.title, "保存成功");
  EXPECT_EQ(box.message, "配置已保存，重启 Agent 后生效。");
  session->press_box("ok");
  EXPECT_EQ(session->result(), true);
}

// A share password that cannot be protected is not written; the window says so instead of
// claiming that everything took effect.
TEST_F(Settings, APasswordThatCannotBeProtectedIsSaidToBeLeftOut) {
  for (const bool attached : {true, false}) {
    SCOPED_TRACE(attached ? "attached" : "stand-alone");
    fs::remove(config_path());
    platform.secrets.set_available(false);
    auto session = open("admin", attached);
    session->set_variable("backend_url_var", "http://backend.example");
    session->set_variable("nas_pwd_var", "secret");
    session->press_button(".main.buttons.save");
    const MessageBoxView box = session->driver.wait_for_message_box();
    EXPECT_EQ(box.title, "保存成功");
    EXPECT_EQ(box.icon, "warning");
    EXPECT_EQ(box.message,
              std::string(attached ? "配置已保存并立即生效。" : "配置已保存，重启 Agent 后生效。") +
                  "\n\nNAS 密码未保存：本机无法加密保护密码，而密码不会以明文写入文件。"
                  "请在下次打开设置时重新输入。");
    session->press_box("ok");
    EXPECT_EQ(session->result(), true);
    const std::string file = settings_file_text(config_path());
    EXPECT_EQ(file.find("nas_password"), std::string::npos) << file;
    EXPECT_EQ(file.find("secret"), std::string::npos) << file;
  }
}

// Notepad starts a file it saves as UTF-8 with a byte order mark: the agent and the window read
// such a config.json as its values, and a save keeps its other keys.
TEST_F(Settings, AConfigFileWithAByteOrderMarkIsReadAsItsValues) {
  testing::write_file(config_path(),
                      "\xEF\xBB\xBF{\"backend_url\": \"http://marked\", \"device_id\": \"dev-9\", "
                      "\"custom\": 1}");
  EXPECT_EQ(agent().backend_url.get(), "http://marked");
  EXPECT_EQ(agent().device_id.get(), "dev-9");
  for (const bool attached : {true, false}) {
    SCOPED_TRACE(attached ? "attached" : "stand-alone");
    auto session = open("admin", attached);
    EXPECT_EQ(session->variable("backend_url_var"), "http://marked");
    EXPECT_EQ(session->driver.call({"winfo", "exists", ".main.unreadable"}), "0");
    session->driver.call({"destroy", "."});
    EXPECT_EQ(session->result(), false);
  }
  auto session = open("admin", false);
  session->set_variable("update_source_var", "\\\\nas\\new");
  session->press_button(".main.buttons.save");
  EXPECT_EQ(session->driver.wait_for_message_box().title, "保存成功");
  session->press_box("ok");
  EXPECT_EQ(session->result(), true);
  EXPECT_EQ(settings_file_text(config_path()),
            with_line_ends("{\n  \"backend_url\": \"http://marked\",\n  \"device_id\": \"dev-9\",\n"
                           "  \"custom\": 1,\n  \"update_source\": \"\\\\\\\\nas\\\\new\",\n"
                           "  \"nas_username\": \"\",\n  \"nas_password\": \"\"\n}"));
}

// A file that cannot be read is said to be so in the window, and a save asks before it replaces
// the file: "no" leaves it as it was.
TEST_F(Settings, AFileThatCannotBeReadIsShownAndTheSaveAsksBeforeReplacingIt) {
  const std::string damaged = "{\"backend_url\": \"http://kept\", \"device_id\": ";
  testing::write_file(config_path(), damaged);
  auto session = open("admin", false);
  EXPECT_EQ(text_of(*session, ".main.unreadable"),
            "无法读取配置文件，下列字段为默认值；保存将替换该文件。");
  session->set_variable("backend_url_var", "http://typed");
  session->press_button(".main.buttons.save");
  const MessageBoxView box = session->driver.wait_for_message_box();
  EXPECT_EQ(box.title, "确认覆盖");
  EXPECT_EQ(box.message, "配置文件无法读取:\n" + path_to_utf8(config_path()) +
                             "\n\n保存将以窗口中的值替换整个文件，文件中的其他设置将丢失。\n\n"
                             "是否继续？");
  session->press_box("no");
  EXPECT_TRUE(session->still_open());
  EXPECT_EQ(settings_file_text(config_path()), damaged);

  session->press_button(".main.buttons.save");
  EXPECT_EQ(session->driver.wait_for_message_box().title, "确认覆盖");
  session->driver.press("yes");
  EXPECT_EQ(session->wait_for_box_titled("保存成功").message, "配置已保存，重启 Agent 后生效。");
  session->press_box("ok");
  EXPECT_EQ(session->result(), true);
  EXPECT_NE(settings_file_text(config_path()).find("http://typed"), std::string::npos);
}

// The tool edits the file of the account that runs it: the window names that file, and the
// template its values came from when it started from one.
TEST_F(Settings, TheAdministratorWindowNamesTheFileItEdits) {
  {
    auto session = open("admin", true);
    EXPECT_EQ(text_of(*session, ".main.path"), "配置文件: " + path_to_utf8(config_path()));
    // Laid out in the window, not only made.
    EXPECT_EQ(session->driver.call({"winfo", "manager", ".main.path"}), "pack");
    session->driver.call({"destroy", "."});
    EXPECT_EQ(session->result(), false);
  }
  const fs::path home = dir / "home";
  testing::EnvOverride home_variable(kHomeVariable, path_to_utf8(home));
  const fs::path template_path = dir / "config.ini.template";
  testing::write_file(template_path, "backend_url = http://from-template\n");
  auto session = open("admin", false, template_path);
  EXPECT_EQ(text_of(*session, ".main.path"),
            "配置文件: " + path_to_utf8(home / ".halvenor" / "config.json") + "（初始值取自 " +
                path_to_utf8(template_path) + "）");
  session->driver.call({"destroy", "."});
  EXPECT_EQ(session->result(), false);
}

// A protector that fails in a way nobody planned for: the tool must not end in std::terminate.
class ThrowingProtector final : public platform::SecretProtector {
 public:
  Result<std::string> protect(std::string_view) override { throw std::runtime_error("boom"); }
  Result<std::string> unprotect(std::string_view) override { throw std::runtime_error("boom"); }
};

TEST_F(Settings, AFailureInsideTheToolIsLoggedAndEndsItWithCode1) {
  const fs::path home = dir / "home";
  testing::EnvOverride home_variable(kHomeVariable, path_to_utf8(home));
  testing::EnvOverride app_variable("HALVENOR_APP_DIR", path_to_utf8(dir / "app"));
  testing::write_file(home / ".halvenor" / "config.json",
                      R"({"backend_url": "http://x", "nas_password": "dpapi:AAAA"})");
  ThrowingProtector throwing;
  const platform::Platform& fake = platform.services;
  platform::Platform services{fake.clock, fake.processes,   fake.workstation, fake.single_instance,
                              throwing,   fake.hardware_id, fake.http,        fake.notifier,
                              fake.tray,  fake.shares,      fake.launcher};
  int code = -1;
  EXPECT_NO_THROW(code = run_main({"halvenor-agent", "--configure"}, services));
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(log.contains("[ERROR] Reconfig: Configuration tool failed: boom"))
      << ::testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace halvenor
