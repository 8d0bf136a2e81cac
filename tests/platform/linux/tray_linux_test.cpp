// The Linux tray icon against a real D-Bus: a private session bus of the test's own, where the
// test plays the tray host (it owns org.kde.StatusNotifierWatcher and records registrations) and
// reads the item and its menu back as a host does. What a missing or lost bus does to a whole
// process is seen on tray_child, a program of its own.

#include <gio/gio.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/result.h"
#include "platform/linux/linux_platform.h"
#include "platform/tray.h"
#include "support/bounded_wait.h"
#include "support/child_process.h"
#include "support/fake_updater.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/private_session_bus.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"
#include "support/tray_host_double_linux.h"
#include "ui/system_tray.h"

namespace halvenor::platform {
namespace {

using halvenor::testing::ChildProcess;
using halvenor::testing::FakeNotifier;
using halvenor::testing::kThreadSanitizer;
using halvenor::testing::kTrayItemInterface;
using halvenor::testing::kTrayItemPath;
using halvenor::testing::kTrayWatcherName;
using halvenor::testing::kWaitLimit;
using halvenor::testing::LogCapture;
using halvenor::testing::menu_path_of;
using halvenor::testing::menu_rows;
using halvenor::testing::PrivateSessionBus;
using halvenor::testing::read_file;
using halvenor::testing::TempDir;
using halvenor::testing::TrayHostDouble;
using halvenor::testing::TrayMenuRow;
using halvenor::testing::Variant;
using halvenor::testing::wait_for_file_content;
using halvenor::testing::wait_until;
using halvenor::testing::write_file;
using namespace std::chrono_literals;

// The bus of the in-process tests, started at the first use and named in the environment before
// any GLib bus use of the test program: GLib keeps the session connection it makes for the life
// of the process.
const std::string& tray_session_bus() {
  static TempDir folder;
  static PrivateSessionBus bus(folder.path());
  static const bool named = [] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    return true;
  }();
  (void)named;
  return bus.address();
}

// An icon made and run on a thread of its own, as the agent's main thread does; stopped from
// the test's thread at the end.
class RunningTrayIcon {
 public:
  // `before_run` is called on the loop's thread between create() and run().
  RunningTrayIcon(TrayFacility& facility, TrayIconSetup setup,
                  std::function<void(TrayIcon&)> before_run = {}) {
    thread_ = std::thread(
        [this, &facility, setup = std::move(setup), before_run = std::move(before_run)]() mutable {
          Result<std::unique_ptr<TrayIcon>> made = facility.create(std::move(setup));
          TrayIcon* icon = nullptr;
          {
            std::lock_guard guard(mutex_);
            loop_thread_ = ::gettid();
            if (made.ok()) {
              icon_ = std::move(made).value();
              icon = icon_.get();
            } else {
              error_ = made.error();
            }
            created_ = true;
          }
          created_changed_.notify_all();
          if (icon != nullptr) {
            if (before_run) {
              before_run(*icon);
            }
            icon->run();
          }
        });
    std::unique_lock guard(mutex_);
    created_changed_.wait_for(guard, kWaitLimit, [&] { return created_; });
  }

  ~RunningTrayIcon() {
    TrayIcon* icon = get();
    if (icon != nullptr) {
      icon->stop();
    }
    testing::join_within(thread_, "the tray icon's loop");
    // Destroyed only after stop() has returned on this thread and the loop's thread has ended.
    icon_.reset();
  }

  RunningTrayIcon(const RunningTrayIcon&) = delete;
  RunningTrayIcon& operator=(const RunningTrayIcon&) = delete;

  TrayIcon* get() {
    std::lock_guard guard(mutex_);
    return icon_.get();
  }
  std::string error() {
    std::lock_guard guard(mutex_);
    return created_ ? error_ : "create() did not return";
  }
  pid_t loop_thread() {
    std::lock_guard guard(mutex_);
    return loop_thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable created_changed_;
  bool created_ = false;
  std::unique_ptr<TrayIcon> icon_;
  std::string error_;
  pid_t loop_thread_ = 0;
  std::thread thread_;
};

// A 3 × 2 picture that reads differently turned or mirrored, with alpha 0, partial and full, so
// that a wrong byte order, a premultiplied alpha or a flipped row shows.
RgbaImage tray_test_image() {
  return {3,
          2,
          {
              0xff, 0x00, 0x00, 0xff, 0x00, 0x80, 0x00, 0x80, 0x12, 0x34, 0x56, 0x00,  //
              0x20, 0x40, 0xc0, 0x40, 0xfe, 0xdc, 0xba, 0x01, 0x00, 0x00, 0x00, 0xff,  //
          }};
}

// The same picture as the item protocol wants it: alpha, red, green, blue per pixel, colours
// untouched by alpha.
const std::vector<std::uint8_t> kTrayTestArgb = {
    0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x80, 0x00, 0x00, 0x12, 0x34, 0x56,  //
    0x40, 0x20, 0x40, 0xc0, 0x01, 0xfe, 0xdc, 0xba, 0xff, 0x00, 0x00, 0x00,  //
};

std::vector<std::uint8_t> bytes_of(GVariant* bytes) {
  gsize size = 0;
  const void* data = g_variant_get_fixed_array(bytes, &size, sizeof(guint8));
  const auto* first = static_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(first, first + size);
}

std::string string_of(GVariant* value) {
  return value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
             ? g_variant_get_string(value, nullptr)
             : "(not a string)";
}

// The text of a ToolTip value, after checking its shape.
std::string tooltip_text(GVariant* tooltip) {
  EXPECT_STREQ(g_variant_get_type_string(tooltip), "(sa(iiay)ss)");
  if (!g_variant_is_of_type(tooltip, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
    return "(not a tooltip)";
  }
  const gchar* title = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &title);
  return title;
}

class TrayLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kThreadSanitizer) {
      // GLib is not built with ThreadSanitizer and hands every D-Bus message between its worker
      // thread and the loops through futex-based locks the sanitizer cannot see.
      GTEST_SKIP() << "GLib's D-Bus worker thread is opaque to ThreadSanitizer";
    }
    address_ = tray_session_bus();
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const bool closed = shared != nullptr && g_dbus_connection_is_closed(shared);
    if (shared != nullptr) {
      g_object_unref(shared);
    }
    if (closed) {
      // Only when several tests share one process (CTest gives each a process of its own).
      GTEST_SKIP() << "an earlier test in this process lost GLib's shared session connection, "
                      "which GLib keeps handing out";
    }
  }

  // Waits for the icon's registration with `host` and gives the name it registered.
  std::string registered_name(TrayHostDouble& host, std::size_t count = 1) {
    EXPECT_TRUE(wait_until([&] { return host.registrations().size() >= count; }))
        << "the icon did not register with the tray host (" << host.registrations().size() << " of "
        << count << ")";
    const auto registrations = host.registrations();
    return registrations.size() >= count ? registrations[count - 1].service : "";
  }

  std::string address_;
  FakeNotifier notifier_;
  std::unique_ptr<TrayFacility> facility_ = make_tray_facility(notifier_);
};

TEST_F(TrayLinuxTest, RegistersANameOfItsOwnAndServesItsProperties) {
  TrayHostDouble host(address_);
  ASSERT_EQ(host.failure(), "");
  host.appear();
  LogCapture log;
  TrayIconSetup setup{"halvenor-test", tray_test_image(), "made with this", {{"Exit", [] {}}}};
  RunningTrayIcon icon(*facility_, std::move(setup), [](TrayIcon& made) {
    // Before the loop runs, as the agent does with the remaining time.
    made.set_tooltip("Halvenor: 45 minutes left");
  });
  ASSERT_NE(icon.get(), nullptr) << icon.error();

  const std::string service = registered_name(host);
  EXPECT_TRUE(std::regex_match(service, std::regex("org\\.kde\\.StatusNotifierItem-" +
                                                   std::to_string(::getpid()) + "-[0-9]+")))
      << service;
  // The name belongs to the connection that registered it, so the host can reach the item.
  ASSERT_EQ(host.registrations().at(0).sender, host.owner_of(service));

  Variant all = host.call(service, kTrayItemPath, "org.freedesktop.DBus.Properties", "GetAll",
                          g_variant_new("(s)", kTrayItemInterface), "(a{sv})");
  ASSERT_TRUE(all);
  Variant properties(g_variant_get_child_value(all.get(), 0));
  auto property = [&](const char* name) {
    return Variant(g_variant_lookup_value(properties.get(), name, nullptr));
  };
  const std::map<std::string, std::string> strings = {
      {"Category", "ApplicationStatus"},
      {"Id", "halvenor-test"},
      {"Title", "halvenor-test"},
      {"Status", "Active"},
      {"IconName", ""},
  };
  for (const auto& [name, expected] : strings) {
    Variant value = property(name.c_str());
    ASSERT_TRUE(value) << name << " is missing";
    EXPECT_EQ(string_of(value.get()), expected) << name;
  }

  Variant is_menu = property("ItemIsMenu");
  ASSERT_TRUE(is_menu);
  ASSERT_TRUE(g_variant_is_of_type(is_menu.get(), G_VARIANT_TYPE_BOOLEAN));
  EXPECT_TRUE(g_variant_get_boolean(is_menu.get()));

  Variant menu = property("Menu");
  ASSERT_TRUE(menu);
  EXPECT_STREQ(g_variant_get_type_string(menu.get()), "o");

  Variant tooltip = property("ToolTip");
  ASSERT_TRUE(tooltip);
  EXPECT_EQ(tooltip_text(tooltip.get()), "Halvenor: 45 minutes left");

  Variant pixmaps = property("IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_STREQ(g_variant_get_type_string(pixmaps.get()), "a(iiay)");
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &bytes);
  Variant owned_bytes(bytes);
  EXPECT_EQ(width, 3);
  EXPECT_EQ(height, 2);
  EXPECT_EQ(bytes_of(bytes), kTrayTestArgb);

  // A host was there from the start: nothing to warn about.
  EXPECT_FALSE(log.contains("No tray host")) << ::testing::PrintToString(log.lines());
}

TEST_F(TrayLinuxTest, ATooltipSetFromAnotherThreadIsReadBackAndAnnounced) {
  TrayHostDouble host(address_);
  ASSERT_EQ(host.failure(), "");
  host.appear();
  RunningTrayIcon icon(*facility_, {"halvenor-test", tray_test_image(), "first", {}});
  ASSERT_NE(icon.get(), nullptr) << icon.error();
  const std::string service = registered_name(host);

  struct Case {
    std::string set;
    std::string read_back;
  };
  const Case cases[] = {
      {"Halvenor: 44 minutes left", "Halvenor: 44 minutes left"},
      {"Temps restant : 5 min, caf\xc3\xa9", "Temps restant : 5 min, caf\xc3\xa9"},
      // Not UTF-8: sent with U+FFFD in place of the bad byte, not refused by GLib.
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const int signals_before = host.tooltip_signals();
    icon.get()->set_tooltip(c.set);
    EXPECT_TRUE(wait_until([&] { return host.tooltip_signals() > signals_before; }))
        << "no NewToolTip after \"" << c.set << "\"";
    Variant tooltip = host.item_property(service, "ToolTip");
    ASSERT_TRUE(tooltip);
    EXPECT_EQ(tooltip_text(tooltip.get()), c.read_back);
  }
}

TEST_F(TrayLinuxTest, TheMenuLayoutListsTheLabelsInOrderWithSeparators) {
  TrayHostDouble host(address_);
  ASSERT_EQ(host.failure(), "");
  host.appear();
  const std::vector<std::string> labels = {"Time left",         "", "Settings\xe2\x80\xa6",
                                           "Request more time", "", "Exit"};
  TrayIconSetup setup{"halvenor-test", tray_test_image(), "menu", {}};
  for (const std::string& label : labels) {
    setup.menu.push_back({label, [] {}});
  }
  RunningTrayIcon icon(*facility_, std::move(setup));
  ASSERT_NE(icon.get(), nullptr) << icon.error();
  const std::string service = registered_name(host);

  const auto rows = menu_rows(host, service, menu_path_of(host, service));
  ASSERT_EQ(rows.size(), labels.size());
  for (std::size_t at = 0; at < labels.size(); ++at) {
    if (labels[at].empty()) {
      EXPECT_EQ(rows[at].type, "separator") << "row " << at;
    } else {
      EXPECT_EQ(rows[at].label, labels[at]) << "row " << at;
      EXPECT_NE(rows[at].type, "separator") << "row " << at;
    }
  }
}

TEST_F(TrayLinuxTest, AClickRunsItsHandlerOnTheCallbackThreadOneAtATime) {
  TrayHostDouble host(address_);
  ASSERT_EQ(host.failure(), "");
  host.appear();

  struct Call {
    std::string label;
    pid_t thread = 0;
    std::string thread_name;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Call> calls;
  int running = 0;
  int most_running = 0;
  bool first_released = false;
  auto handler = [&](std::string label) {
    return [&, label] {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      std::unique_lock guard(mutex);
      most_running = std::max(most_running, ++running);
      calls.push_back({label, ::gettid(), name});
      changed.notify_all();
      if (label == "Time left") {
        // Holds the callback thread, as a handler waiting for a dialog does.
        changed.wait_for(guard, kWaitLimit, [&] { return first_released; });
      }
      --running;
    };
  };
  const std::vector<std::string> labels = {"Time left", "", "Settings", "Exit"};
  TrayIconSetup setup{"halvenor-test", tray_test_image(), "clicks", {}};
  for (const std::string& label : labels) {
    // A separator's handler is never to be called; this one records it if it is.
    setup.menu.push_back({label, handler(label.empty() ? "separator" : label)});
  }
  RunningTrayIcon icon(*facility_, std::move(setup));
  ASSERT_NE(icon.get(), nullptr) << icon.error();
  const std::string service = registered_name(host);
  const std::string menu_path = menu_path_of(host, service);
  const auto rows = menu_rows(host, service, menu_path);
  ASSERT_EQ(rows.size(), labels.size());

  auto click = [&](std::size_t row) {
    host.call(service, menu_path, "com.canonical.dbusmenu", "Event",
              g_variant_new("(isvu)", rows[row].id, "clicked", g_variant_new_int32(0), 0u),
              nullptr);
  };
  click(0);
  {
    std::unique_lock guard(mutex);
    ASSERT_TRUE(changed.wait_for(guard, kWaitLimit, [&] { return !calls.empty(); }))
        << "the first handler was not called";
  }
  // The first handler holds its thread; the icon still answers, and later clicks wait.
  Variant tooltip = host.item_property(service, "ToolTip");
  ASSERT_TRUE(tooltip);
  EXPECT_EQ(tooltip_text(tooltip.get()), "clicks");
  for (std::size_t row = 1; row < labels.size(); ++row) {
    click(row);
  }
  {
    std::unique_lock guard(mutex);
    first_released = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(guard, kWaitLimit, [&] { return calls.size() >= 3; }))
        << "not every handler was called";
  }

  std::lock_guard guard(mutex);
  std::vector<std::string> order;
  for (const Call& call : calls) {
    order.push_back(call.label);
    EXPECT_NE(call.thread, icon.loop_thread()) << call.label << " ran on the loop's thread";
    EXPECT_EQ(call.thread, calls.front().thread) << call.label << " ran on another thread";
    EXPECT_EQ(call.thread_name, "tray-callback") << call.label;
  }
  // The separator's handler would have come before "Exit" on the one callback thread.
  EXPECT_EQ(order, (std::vector<std::string>{"Time left", "Settings", "Exit"}));
  EXPECT_EQ(most_running, 1) << "handlers ran at the same time";
}

TEST_F(TrayLinuxTest, RegistersWithAHostThatComesLaterAndWithEachHostThatComesBack) {
  const std::string went_away = "The tray host went away; the icon waits for it to come back.";
  LogCapture log;
  auto first = std::make_unique<TrayHostDouble>(address_);
  ASSERT_EQ(first->failure(), "");
  RunningTrayIcon icon(*facility_, {"halvenor-test", tray_test_image(), "waiting", {}});
  ASSERT_NE(icon.get(), nullptr) << icon.error();
  ASSERT_TRUE(wait_until([&] { return log.contains("No tray host"); }))
      << "no warning that the icon waits for a host";
  EXPECT_TRUE(first->registrations().empty());

  first->appear();
  const std::string service = registered_name(*first);
  ASSERT_FALSE(service.empty());

  // The host gives its name up and takes it again (a panel restarting in place)…
  first->go_away();
  ASSERT_TRUE(wait_until([&] { return log.count(went_away) == 1; }));
  first->appear();
  EXPECT_EQ(registered_name(*first, 2), service);

  // … and its connection closes and another host comes (a panel started anew).
  first.reset();
  ASSERT_TRUE(wait_until([&] { return log.count(went_away) == 2; }));
  TrayHostDouble second(address_);
  ASSERT_EQ(second.failure(), "");
  second.appear();
  EXPECT_EQ(registered_name(second), service);

  // The item is there for the host that registered it.
  Variant status = second.item_property(service, "Status");
  ASSERT_TRUE(status);
  EXPECT_EQ(string_of(status.get()), "Active");
  EXPECT_EQ(log.count("No tray host (org.kde.StatusNotifierWatcher) on the session bus; the icon "
                      "waits for one."),
            1)
      << ::testing::PrintToString(log.lines());
}

TEST_F(TrayLinuxTest, StopBeforeRunMakesRunReturnAtOnce) {
  auto made = facility_->create({"halvenor-test", tray_test_image(), "stopped", {}});
  ASSERT_TRUE(made.ok()) << made.error();
  std::unique_ptr<TrayIcon> icon = std::move(made).value();
  icon->stop();
  testing::finishes_within("run() after stop()", [&] { icon->run(); });
}

TEST_F(TrayLinuxTest, NotificationsGoThroughTheNotifier) {
  auto made = facility_->create({"halvenor-test", tray_test_image(), "notes", {}});
  ASSERT_TRUE(made.ok()) << made.error();
  std::unique_ptr<TrayIcon> icon = std::move(made).value();

  ASSERT_TRUE(icon->notify("Time is almost up", "5 minutes left").ok());
  notifier_.fail_with("no notification daemon");
  const Result<void> refused = icon->notify("Halvenor", "second");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("no notification daemon"), std::string::npos) << refused.error();

  const auto shown = notifier_.shown();
  ASSERT_GE(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Time is almost up");
  EXPECT_EQ(shown[0].message, "5 minutes left");
  EXPECT_EQ(shown[0].display_seconds, 0) << "the notification daemon's own display time";
}

// The child's environment: the sanitizers' settings of the test program, and the bus.
std::map<std::string, std::string> tray_child_environment(const std::string& bus_address) {
  std::map<std::string, std::string> environment{{"DBUS_SESSION_BUS_ADDRESS", bus_address}};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      environment[name] = value;
    }
  }
  return environment;
}

// The windows of the agent's tray are not opened here: the menu's labels and order are what
// the bus shows.
class NoTrayWindows final : public TrayWindows {
 public:
  std::optional<std::string> _get_password() override { return std::nullopt; }
  void _msgbox(const std::string&, const std::string&, const std::string&) override {}
  bool _confirm(const std::string&, const std::string&) override { return false; }
  void run_settings_window(const std::string&) override {}
};

TEST_F(TrayLinuxTest, TheAgentsTrayShowsItsClockMenuAndEveryPolicyChange) {
  TrayHostDouble host(address_);
  ASSERT_EQ(host.failure(), "");
  host.appear();
  TempDir folder;
  testing::FakePlatform fakes;
  AgentConfig config(fakes.services, folder.path());
  config.policy_known = true;
  config.update_state({.dry_run = false,
                       .is_over_limit = false,
                       .remaining_minutes = Number::integer(42),
                       .is_in_allowed_period = true});
  NoTrayWindows windows;
  SystemTray tray(config, *facility_, *fakes.http, windows, testing::fake_updater(fakes),
                  {std::chrono::milliseconds(600'000), std::chrono::milliseconds(600'000),
                   std::chrono::milliseconds(50)});
  std::thread loop([&] { tray.run(); });
  struct StopAtEnd {
    SystemTray& tray;
    std::thread& loop;
    ~StopAtEnd() {
      tray.stop();
      testing::join_within(loop, "the agent's tray loop");
    }
  } stop_at_end{tray, loop};

  const std::string service = registered_name(host);
  Variant pixmaps = host.item_property(service, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  Variant pixmap(g_variant_get_child_value(pixmaps.get(), 0));
  gint32 width = 0;
  gint32 height = 0;
  g_variant_get_child(pixmap.get(), 0, "i", &width);
  g_variant_get_child(pixmap.get(), 1, "i", &height);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 64);
  Variant bytes(g_variant_get_child_value(pixmap.get(), 2));
  const RgbaImage icon = _create_icon();
  std::vector<std::uint8_t> argb;
  for (std::size_t at = 0; at < icon.pixels.size(); at += 4) {
    argb.insert(argb.end(),
                {icon.pixels[at + 3], icon.pixels[at], icon.pixels[at + 1], icon.pixels[at + 2]});
  }
  EXPECT_EQ(bytes_of(bytes.get()), argb) << "the pixmap is not the clock";

  std::vector<std::string> labels;
  for (const TrayMenuRow& row : menu_rows(host, service, menu_path_of(host, service))) {
    labels.push_back(row.type == "separator" ? "-" : row.label);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"检查更新", "提醒设置", "管理员设置", "-", "关于"}));

  auto tooltip_now = [&] {
    Variant tooltip = host.item_property(service, "ToolTip");
    return tooltip ? tooltip_text(tooltip.get()) : std::string();
  };
  EXPECT_EQ(tooltip_now(), "Halvenor 剩余 42 分钟");
  config.update_state({.is_over_limit = true});
  EXPECT_TRUE(wait_until([&] { return tooltip_now() == "Halvenor 已超限 — 锁屏中"; }))
      << tooltip_now();
  config.update_state({.dry_run = true, .is_over_limit = false, .is_in_allowed_period = false});
  EXPECT_TRUE(wait_until([&] { return tooltip_now() == "Halvenor 时段外 [调试]"; }))
      << tooltip_now();
}

// Where the session bus is looked for, and what is said when there is none. GLib, left to
// itself, starts a bus of its own through dbus-launch when it finds none, forking the process to
// do so; in the agent, with its many threads, that fork could hang the main thread for good. A
// stand-in dbus-launch first on PATH tells whether it was started.
struct NoBusCase {
  const char* name;
  std::optional<std::string> address;  // DBUS_SESSION_BUS_ADDRESS; "{nowhere}" is replaced
  bool runtime_bus_is_a_file;          // a plain file named "bus" in XDG_RUNTIME_DIR
  std::vector<std::string> reason;     // pieces of what create() says, in this order
};

void PrintTo(const NoBusCase& c, std::ostream* os) {
  *os << c.name;
}

class TrayWithoutASessionBus : public ::testing::TestWithParam<NoBusCase> {};

TEST_P(TrayWithoutASessionBus, CreateFailsWithTheReasonAndStartsNoBus) {
  const NoBusCase& c = GetParam();
  TempDir temp;
  const std::filesystem::path runtime = temp / "run";
  const std::filesystem::path bin = temp / "bin";
  const std::filesystem::path started = temp / "dbus-launch-started";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(bin);
  if (c.runtime_bus_is_a_file) {
    write_file(runtime / "bus", "");
  }
  write_file(bin / "dbus-launch", "#!/bin/sh\necho \"$@\" > '" + started.string() + "'\nexit 1\n");
  std::filesystem::permissions(bin / "dbus-launch", std::filesystem::perms::owner_all);

  auto environment = tray_child_environment("");
  environment.erase("DBUS_SESSION_BUS_ADDRESS");
  if (c.address) {
    const std::string nowhere = "unix:path=" + (temp / "no-such-socket").string();
    environment["DBUS_SESSION_BUS_ADDRESS"] = *c.address == "{nowhere}" ? nowhere : *c.address;
  }
  environment["XDG_RUNTIME_DIR"] = runtime.string();
  // GLib starts a bus of its own only where there is an X display to tie it to.
  environment["DISPLAY"] = ":99";
  environment["PATH"] = bin.string() + ":/usr/bin:/bin";

  ChildProcess child(HALVENOR_TRAY_CHILD_PATH, {"no-bus"}, environment, temp / "child");
  const auto code = child.wait_for_exit(kWaitLimit);
  ASSERT_TRUE(code.has_value()) << "tray_child did not end";
  const std::string output = read_file(child.stdout_path());
  EXPECT_EQ(*code, 0) << output << read_file(child.stderr_path());
  EXPECT_FALSE(std::filesystem::exists(started))
      << "dbus-launch was started with: " << read_file(started);
  std::size_t at = output.find("create failed: ");
  ASSERT_NE(at, std::string::npos) << output;
  for (const std::string& piece : c.reason) {
    at = output.find(piece, at);
    ASSERT_NE(at, std::string::npos) << "\"" << piece << "\" in " << output;
  }
}

const std::string kNotSet =
    "no session bus: DBUS_SESSION_BUS_ADDRESS is not set and there is no bus socket in "
    "XDG_RUNTIME_DIR";

INSTANTIATE_TEST_SUITE_P(
    Cases, TrayWithoutASessionBus,
    ::testing::Values(
        NoBusCase{"AnAddressWhereNoBusListens",
                  "{nowhere}",
                  false,
                  {"no session bus at unix:path=", "no-such-socket", ": "}},
        NoBusCase{"NoAddressAndNoBusSocket", std::nullopt, false, {kNotSet}},
        NoBusCase{"NoAddressAndAFileWhereTheSocketWouldBe", std::nullopt, true, {kNotSet}},
        NoBusCase{"AnEmptyAddress", "", false, {kNotSet}},
        NoBusCase{"AnAddressThatAsksForABusToBeStarted",
                  "autolaunch:",
                  false,
                  {"no session bus: DBUS_SESSION_BUS_ADDRESS asks for a bus to be started"}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(TrayLinuxProcessTest, TheBusGoingAwayLeavesTheProcessRunningAndStoppable) {
  if (kThreadSanitizer) {
    GTEST_SKIP() << "GLib's D-Bus worker thread is opaque to ThreadSanitizer";
  }
  TempDir temp;
  PrivateSessionBus bus(temp / "bus");
  TrayHostDouble host(bus.address());
  ASSERT_EQ(host.failure(), "");
  host.appear();
  ChildProcess child(HALVENOR_TRAY_CHILD_PATH, {"bus-loss"}, tray_child_environment(bus.address()),
                     temp / "child");
  ASSERT_TRUE(wait_until([&] { return !host.registrations().empty() || !child.running(); }));
  ASSERT_FALSE(host.registrations().empty())
      << "the child's icon did not register: " << read_file(child.stdout_path())
      << read_file(child.stderr_path());

  bus.kill();
  const auto code = child.wait_for_exit(kWaitLimit);
  const std::string output = read_file(child.stdout_path());
  ASSERT_TRUE(code.has_value()) << "tray_child did not end: " << output;
  // 143 would be GLib's SIGTERM.
  EXPECT_EQ(*code, 42) << output << read_file(child.stderr_path());
  EXPECT_NE(output.find("[WARNING] Tray: The session bus went away"), std::string::npos) << output;
  EXPECT_NE(output.find("notify failed: "), std::string::npos) << output;
  EXPECT_NE(output.find("run returned"), std::string::npos) << output;
}

}  // namespace
}  // namespace halvenor::platform
