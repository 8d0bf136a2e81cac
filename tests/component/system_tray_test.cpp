/*
 * Drives SystemTray against a fake platform, scripted windows and a local backend double, and
 * checks what the user would see. Some tests call its handlers directly; others run its loop on a
 * second thread and pick menu items through the fake icon, which leads to the password prompt, the
 * login request and then a settings window or a message box. The policy state in AgentConfig is
 * shared with the tray and feeds the tooltip. Results are read from the recorded windows,
 * notifications, log lines and the upgrade flag file, with bounded waits where a timer or another
 * thread produces them.
 */
#include "ui/system_tray.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/environment.h"
#include "support/backend_double.h"
#include "support/bounded_wait.h"
#include "support/fake_updater.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/png_writer.h"
#include "support/screenshot.h"
#include "support/temp_dir.h"

namespace halvenor {
namespace {

using testing::BackendDouble;
using testing::FakePlatform;
using testing::LogCapture;
using testing::ScriptedAnswer;
using testing::TempDir;
using testing::wait_until;

// The tray's windows as a test answers them: a scripted password prompt, and a record of every
// box and settings window it was asked for.
class ScriptedTrayWindows final : public TrayWindows {
 public:
  struct Box {
    std::string title;
    std::string message;
    std::string kind;
  };

  // Gives no password until answer_prompt_with has set one, which stands for a prompt the user
  // closed. The call is counted either way.
  std::optional<std::string> _get_password() override {
    std::lock_guard guard(mutex_);
    ++prompts_;
    return password_;
  }
  void _msgbox(const std::string& title, const std::string& message,
               const std::string& kind) override {
    std::lock_guard guard(mutex_);
    boxes_.push_back({title, message, kind});
  }
  // Answers no to each question and keeps no record of it.
  bool _confirm(const std::string&, const std::string&) override { return false; }
  // Records the mode before it throws, so a failed opening still shows up in settings(). The guard
  // releases the mutex when the exception leaves.
  void run_settings_window(const std::string& mode) override {
    std::lock_guard guard(mutex_);
    settings_.push_back(mode);
    if (!settings_failure_.empty()) {
      throw std::runtime_error(settings_failure_);
    }
  }

  void answer_prompt_with(std::optional<std::string> password) {
    std::lock_guard guard(mutex_);
    password_ = std::move(password);
  }
  void fail_settings_with(std::string failure) {
    std::lock_guard guard(mutex_);
    settings_failure_ = std::move(failure);
  }
  int prompts() const {
    std::lock_guard guard(mutex_);
    return prompts_;
  }
  // Returns a copy made under the lock, so a test can go through it while the tray's thread adds
  // further boxes.
  std::vector<Box> boxes() const {
    std::lock_guard guard(mutex_);
    return boxes_;
  }
  std::vector<std::string> settings() const {
    std::lock_guard guard(mutex_);
    return settings_;
  }

 private:
  // Mutable so that the const getters can lock it; the tray's loop and the test's thread both use
  // this object.
  mutable std::mutex mutex_;
  std::optional<std::string> password_;
  std::string settings_failure_;
  int prompts_ = 0;
  std::vector<Box> boxes_;
  std::vector<std::string> settings_;
};

// Ten minutes, far longer than a test lasts, so a timer given this value does not fire during it.
constexpr std::chrono::milliseconds kNever{600'000};

class SystemTrayTest : public ::testing::Test {
 protected:
  // The state the tests set stands for a policy taken from the backend.
  SystemTrayTest() : config(platform.services, dir.path()) { config.policy_known = true; }
  // Joins the loop before the members are destroyed, also when an ASSERT has ended the test early.
  // Destroying a std::thread that is still joinable would terminate the whole process.
  ~SystemTrayTest() override { stop_tray(); }

  // Starts the tray's loop on a thread of the test and waits until its icon is up.
  void start_tray(TrayTimings timings = {kNever, kNever, kNever}) {
    tray = std::make_unique<SystemTray>(config, platform.tray, *platform.http, windows,
                                        testing::fake_updater(platform), timings);
    // run() blocks until stop() is called, hence the thread of its own.
    loop = std::thread([this] { tray->run(); });
    ASSERT_TRUE(wait_until([&] { return platform.tray.running(); })) << "the icon's loop";
  }
  // Stops before it joins, as the loop would not end by itself. The two checks let it run when no
  // tray was started, and again from the destructor after a test has called it.
  void stop_tray() {
    if (tray) {
      tray->stop();
    }
    if (loop.joinable()) {
      testing::join_within(loop, "the tray's loop");
    }
  }

  // The order of these members matters: config is built from platform and dir, and the tray is
  // handed config, platform and windows. Members are destroyed in reverse, so the tray goes before
  // what it was given.
  TempDir dir;
  FakePlatform platform;
  LogCapture log;
  AgentConfig config;
  ScriptedTrayWindows windows;
  std::unique_ptr<SystemTray> tray;
  std::thread loop;
};

TEST_F(SystemTrayTest, TooltipTellsThePolicysStateWithHalvesToTheEvenNeighbour) {
  struct Case {
    const char* name;
    StateUpdate state;
    const char* tooltip;
  };
  // A value that is given and is null, unlike a field left out of the update. Were it taken as
  // left out, the reset's 0 minutes would remain and the tooltip would show them.
  const std::optional<Number> null_minutes = std::nullopt;
  // Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4, where rounding up would give 3
  // and 4. -0.4 must come out as 0 without a sign, and 1e20 is beyond a 64-bit integer, so its
  // digits cannot come from a cast to one. Null or infinite minutes leave the bare name, even when
  // the state is over the limit or outside the period.
  const Case cases[] = {
      {"over the limit in dry-run",
       {.dry_run = true, .is_over_limit = true, .remaining_minutes = Number::integer(0)},
       "Halvenor 已超限 [调试] — 锁屏中"},
      {"over the limit",
       {.dry_run = false, .is_over_limit = true, .remaining_minutes = Number::integer(5)},
       "Halvenor 已超限 — 锁屏中"},
      {"outside the period",
       {.dry_run = false, .is_over_limit = false, .is_in_allowed_period = false},
       "Halvenor 时段外"},
      {"outside the period in dry-run",
       {.dry_run = true, .is_over_limit = false, .is_in_allowed_period = false},
       "Halvenor 时段外 [调试]"},
      {"2.5 minutes",
       {.dry_run = false, .remaining_minutes = Number::real(2.5), .is_in_allowed_period = true},
       "Halvenor 剩余 2 分钟"},
      {"3.5 minutes",
       {.dry_run = false, .remaining_minutes = Number::real(3.5), .is_in_allowed_period = true},
       "Halvenor 剩余 4 分钟"},
      {"0.4 minutes",
       {.dry_run = false, .remaining_minutes = Number::real(0.4), .is_in_allowed_period = true},
       "Halvenor 剩余 0 分钟"},
      {"-0.4 minutes",
       {.dry_run = false, .remaining_minutes = Number::real(-0.4)},
       "Halvenor 剩余 0 分钟"},
      {"whole minutes in dry-run",
       {.dry_run = true, .remaining_minutes = Number::integer(120), .is_in_allowed_period = true},
       "Halvenor 剩余 120 分钟 [调试]"},
      {"more minutes than 64 bits hold",
       {.dry_run = false, .remaining_minutes = Number::real(1e20)},
       "Halvenor 剩余 100000000000000000000 分钟"},
      {"null minutes over the limit",
       {.dry_run = true, .is_over_limit = true, .remaining_minutes = null_minutes},
       "Halvenor"},
      {"null minutes outside the period",
       {.is_over_limit = false, .remaining_minutes = null_minutes, .is_in_allowed_period = false},
       "Halvenor"},
      {"null minutes in the period",
       {.remaining_minutes = null_minutes, .is_in_allowed_period = true},
       "Halvenor"},
      {"an infinite number", {.remaining_minutes = Number::real(HUGE_VAL)}, "Halvenor"},
  };
  // One tray serves all the cases, since _tooltip() reads the state anew at each call; the loop
  // need not run.
  SystemTray subject(config, platform.tray, *platform.http, windows,
                     testing::fake_updater(platform));
  for (const Case& c : cases) {
    // Each case starts from a fresh state in the period, not over the limit.
    config.update_state({.dry_run = false,
                         .is_over_limit = false,
                         .remaining_minutes = Number::integer(0),
                         .is_in_allowed_period = true});
    // Goes on top of the reset, so fields the case leaves out keep the values above: "2.5 minutes"
    // names no limit and is therefore not over it.
    config.update_state(c.state);
    EXPECT_EQ(subject._tooltip(), c.tooltip) << c.name;
  }
}

TEST_F(SystemTrayTest, TooltipSaysNothingOfTimeBeforeAPolicyIsKnown) {
  TempDir fresh_folder;
  // A config of its own, because the fixture's constructor has already marked its policy as known.
  AgentConfig fresh(platform.services, fresh_folder.path());
  ASSERT_FALSE(fresh.policy_known.load());
  SystemTray subject(fresh, platform.tray, *platform.http, windows,
                     testing::fake_updater(platform));
  // The starting values (in the period, no time left, dry-run) are not a limit.
  EXPECT_EQ(subject._tooltip(), "Halvenor");
  // Sets the minutes alone. Dry-run keeps its starting value of true, which is why the tooltip
  // below ends in the debug mark.
  fresh.update_state({.remaining_minutes = Number::integer(25)});
  fresh.policy_known = true;
  EXPECT_EQ(subject._tooltip(), "Halvenor 剩余 25 分钟 [调试]");
}

TEST_F(SystemTrayTest, AStopBeforeTheLoopStartsEndsItAtOnce) {
  // As Ctrl+C while the icon is being made: the loop must not start and wait for good.
  SystemTray subject(config, platform.tray, *platform.http, windows,
                     testing::fake_updater(platform));
  // The stop comes before run() and has to be remembered. If it were lost, run() would wait for
  // good and the bounded call below would fail.
  subject.stop();
  testing::finishes_within("a run after stop", [&] { subject.run(); });
  EXPECT_TRUE(platform.tray.setup().has_value()) << "the icon was made";
}

// The clock as a test draws it from its geometry, each pixel whole: inside when its centre is on
// a shape. Only pixels at the shapes' edges may differ from the tray's smoothed picture.
bool reference_inside(int column, int row) {
  // Measures from the pixel's centre, half a pixel in from its corner.
  const double x = column + 0.5;
  const double y = row + 0.5;
  // The box from 2 to 62 includes both ends, so it is 61 pixels wide and spans 2.0 to 63.0. That
  // puts the centre at 32.5 and the outer radius at 30.5; 4 pixels of width leave 26.5 inside.
  const double r = std::hypot(x - 32.5, y - 32.5);
  const bool ring = r <= 30.5 && r >= 26.5;  // box (2, 2)-(62, 62), 4 wide
  const bool up_hand = column >= 31 && column <= 33 && row >= 12 && row <= 32;
  const bool right_hand = column >= 32 && column <= 52 && row >= 31 && row <= 32;
  // The box from 29 to 35 is 7 pixels wide, hence the radius of 3.5 around the same centre.
  const bool dot = r <= 3.5;  // box (29, 29)-(35, 35)
  return ring || up_hand || right_hand || dot;
}

// The picture on white, four times enlarged, for a person to look at.
testing::RgbImage on_white(const platform::RgbaImage& image) {
  constexpr int kScale = 4;
  testing::RgbImage out{image.width * kScale, image.height * kScale, {}};
  out.pixels.resize(std::size_t(out.width) * out.height * 3);
  for (int row = 0; row < out.height; ++row) {
    for (int column = 0; column < out.width; ++column) {
      // Integer division leads back to the source pixel: columns 4 to 7 of the enlarged picture
      // all read source column 1. Each source pixel takes four bytes, red, green, blue and alpha.
      const std::uint8_t* in =
          &image.pixels[(std::size_t(row / kScale) * image.width + column / kScale) * 4];
      for (int channel = 0; channel < 3; ++channel) {
        // Mixes the colour with white by its alpha: 0 gives 255, and 255 gives the colour
        // unchanged. A red of 79 at alpha 128 becomes (79 * 128 + 255 * 127) / 255 = 166.
        out.pixels[(std::size_t(row) * out.width + column) * 3 + channel] =
            static_cast<std::uint8_t>((in[channel] * in[3] + 255 * (255 - in[3])) / 255);
      }
    }
  }
  return out;
}

TEST_F(SystemTrayTest, IconIsTheIndigoClockOfItsGeometry) {
  const platform::RgbaImage icon = _create_icon();
  ASSERT_EQ(icon.width, 64);
  ASSERT_EQ(icon.height, 64);
  ASSERT_EQ(icon.pixels.size(), 64u * 64u * 4u);
  platform::RgbaImage reference{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 0)};
  int edge_pixels = 0;
  for (int row = 0; row < 64; ++row) {
    for (int column = 0; column < 64; ++column) {
      const std::uint8_t* pixel = &icon.pixels[(std::size_t(row) * 64 + column) * 4];
      const bool inside = reference_inside(column, row);
      if (inside) {
        std::uint8_t* drawn = &reference.pixels[(std::size_t(row) * 64 + column) * 4];
        drawn[0] = 0x4F, drawn[1] = 0x46, drawn[2] = 0xE5, drawn[3] = 0xFF;
      }
      // A pixel is at an edge when one of its eight neighbours is on the other side.
      bool edge = false;
      // At the picture's border this asks for columns and rows -1 and 64, which is fine because
      // the reference is pure geometry and reads no pixel. The pixel itself, at offset 0,0,
      // compares equal and changes nothing.
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          edge = edge || reference_inside(column + dx, row + dy) != inside;
        }
      }
      const std::string where = std::to_string(column) + "," + std::to_string(row);
      // Smoothing may change the alpha but not the colour: a half-covered pixel keeps the full
      // indigo, and a fully transparent one is zero throughout.
      if (pixel[3] == 0) {
        EXPECT_EQ(pixel[0] | pixel[1] | pixel[2], 0) << "transparent is (0, 0, 0, 0) at " << where;
      } else {
        EXPECT_EQ(pixel[0], 0x4F) << where;
        EXPECT_EQ(pixel[1], 0x46) << where;
        EXPECT_EQ(pixel[2], 0xE5) << where;
      }
      // The colour of an edge pixel has been checked above; only its alpha is left open.
      if (edge) {
        ++edge_pixels;
        continue;
      }
      EXPECT_EQ(pixel[3], inside ? 255 : 0) << "away from the edges at " << where;
    }
  }
  // The corners and the space between face and hands are empty; the hands reach their ends.
  EXPECT_EQ(icon.pixels[3], 0);
  // Pixel 20,20 is about 17 from the centre, outside the dot's 3.5 and inside the ring's 26.5.
  EXPECT_EQ(icon.pixels[(std::size_t(20) * 64 + 20) * 4 + 3], 0);
  EXPECT_EQ(icon.pixels[(std::size_t(13) * 64 + 32) * 4 + 3], 255);
  EXPECT_EQ(icon.pixels[(std::size_t(32) * 64 + 51) * 4 + 3], 255);
  // Keeps the comparison meaningful: fewer than 1365 of the 4096 pixels may escape the exact alpha
  // check.
  EXPECT_LT(edge_pixels, 64 * 64 / 3);
  // The two pictures are for looking at side by side. The test requires that they can be written
  // and does not compare them.
  ASSERT_TRUE(testing::write_png(on_white(icon), testing::screenshot_path("tray_icon")).ok());
  ASSERT_TRUE(
      testing::write_png(on_white(reference), testing::screenshot_path("tray_icon_reference"))
          .ok());
}

TEST_F(SystemTrayTest, IconHasItsMenuInOrderItsPictureAndTheTooltip) {
  // Set before the tray starts, because the refresh timer is at kNever and the tooltip is the one
  // given when the icon is made.
  config.update_state(
      {.dry_run = false, .remaining_minutes = Number::integer(42), .is_in_allowed_period = true});
  start_tray();
  const auto setup = platform.tray.setup();
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->name, "halvenor");
  EXPECT_EQ(setup->tooltip, "Halvenor 剩余 42 分钟");
  EXPECT_EQ(setup->image.pixels, _create_icon().pixels);
  std::vector<std::string> labels;
  for (const auto& item : setup->menu) {
    labels.push_back(item.label);
    // Holds in both directions: the empty label has no handler, and an item with a label must have
    // one.
    EXPECT_EQ(item.label.empty(), !item.on_click) << "a separator has no handler: " << item.label;
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"检查更新", "提醒设置", "管理员设置", "", "关于"}));
}

TEST_F(SystemTrayTest, PasswordGateOpensTheSettingsOnlyWhenTheBackendSays200) {
  struct Case {
    const char* name;
    std::optional<ScriptedAnswer> answer;  // nothing: the backend is down
    bool opens;
  };
  // 201 and 204 also mean success in HTTP, yet the gate must stay shut: nothing but 200 opens it.
  // The last entry has no answer, so the connection itself fails.
  const Case cases[] = {
      {"200", ScriptedAnswer{200, R"({"data": {}})"}, true},
      {"201", ScriptedAnswer{201, "{}"}, false},
      {"204", ScriptedAnswer{204, ""}, false},
      {"401", ScriptedAnswer{401, R"({"detail": "bad password"})"}, false},
      {"500", ScriptedAnswer{500, "{}"}, false},
      {"refused connection", std::nullopt, false},
  };
  start_tray();
  // The password mixes ASCII and Chinese characters, so the request body also shows that it passes
  // through the JSON unharmed.
  windows.answer_prompt_with("s3cret 密码");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend for each case, so its list of requests starts empty and exactly one login is
    // expected.
    BackendDouble backend;
    if (c.answer) {
      backend.answer("POST", "/api/auth/login", *c.answer);
    } else {
      backend.go_down();
    }
    config.backend_url.set(backend.url());
    // The windows are shared by all the cases, so each one compares with the counts from before
    // its click.
    const std::size_t boxes_before = windows.boxes().size();
    const std::size_t settings_before = windows.settings().size();
    ASSERT_TRUE(platform.tray.choose("管理员设置"));
    if (c.answer) {
      const auto requests = backend.requests_to("/api/auth/login");
      ASSERT_EQ(requests.size(), 1u);
      const Json body = Json::parse(requests[0].body);
      EXPECT_EQ(body["username"], "admin");
      EXPECT_EQ(body["password"], "s3cret 密码");
    }
    const auto boxes = windows.boxes();
    const auto settings = windows.settings();
    if (c.opens) {
      EXPECT_EQ(boxes.size(), boxes_before);
      ASSERT_EQ(settings.size(), settings_before + 1);
      EXPECT_EQ(settings.back(), "admin");
      EXPECT_TRUE(log.contains("Tray: admin auth verified=True"));
    } else {
      EXPECT_EQ(settings.size(), settings_before);
      ASSERT_EQ(boxes.size(), boxes_before + 1);
      EXPECT_EQ(boxes.back().title, "密码错误");
      EXPECT_EQ(boxes.back().message, "管理员密码验证失败");
      EXPECT_EQ(boxes.back().kind, "error");
    }
  }
  EXPECT_TRUE(log.contains("Tray: admin auth verified=False"));
  EXPECT_TRUE(log.contains("[WARNING] Tray: Password verify failed: "));
  // Looks for the ASCII part of the password, in the lines of the accepted login as well as the
  // refused ones.
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << "the password in the log: " << line;
  }
  // An accepted login is not remembered: the first case passes the gate, and the following five
  // are asked again.
  EXPECT_EQ(windows.prompts(), static_cast<int>(std::size(cases))) << "asked every time";
}

TEST_F(SystemTrayTest, PasswordGateGivesUpOnABackendThatDoesNotAnswerInTime) {
  BackendDouble backend;
  // Held back far beyond the login's time-out: the client gives up on the stalled exchange.
  backend.answer("POST", "/api/auth/login", {200, R"({"data": {}})", std::chrono::seconds(60)});
  config.backend_url.set(backend.url());
  windows.answer_prompt_with("s3cret");
  SystemTray subject(config, platform.tray, *platform.http, windows,
                     testing::fake_updater(platform));
  // The answer held back is a 200, so a false here can only come from giving up on it. Called
  // directly, without the menu or the loop.
  EXPECT_FALSE(subject._require_auth());
  EXPECT_TRUE(windows.settings().empty());
  ASSERT_EQ(windows.boxes().size(), 1u);
  EXPECT_EQ(windows.boxes()[0].message, "管理员密码验证失败");
  EXPECT_TRUE(log.contains("[WARNING] Tray: Password verify failed: "));
}

TEST_F(SystemTrayTest, NoPasswordOrNoBackendSendsNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> entered;
    bool with_backend;
    bool error_box;
  };
  // A closed prompt and an empty password both count as cancelling and end quietly. With a
  // password but no backend address the check has failed, and the user is told in an error box.
  const Case cases[] = {
      {"prompt closed", std::nullopt, true, false},
      {"confirmed empty", std::string(), true, false},
      {"no backend address", std::string("s3cret"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendDouble backend;
    // This backend would accept the login, and it also runs in the case without an address, so a
    // request sent by mistake would be seen.
    backend.answer("POST", "/api/auth/login", {200, R"({"data": {}})"});
    config.backend_url.set(c.with_backend ? backend.url() : "");
    ScriptedTrayWindows answered;
    answered.answer_prompt_with(c.entered);
    SystemTray subject(config, platform.tray, *platform.http, answered,
                       testing::fake_updater(platform));
    // The log is shared by the cases; without clearing it, the first case's cancel line would
    // still be found in the third.
    log.clear();
    subject._on_admin_settings();
    EXPECT_EQ(answered.prompts(), 1);
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(answered.settings().empty());
    EXPECT_EQ(answered.boxes().size(), c.error_box ? 1u : 0u);
    EXPECT_EQ(log.contains("Tray: admin auth cancelled (no password entered)"), !c.error_box);
  }
}

TEST_F(SystemTrayTest, SettingsFromTheMenuAndTheirFailuresAreLogged) {
  start_tray();
  ASSERT_TRUE(platform.tray.choose("提醒设置"));
  EXPECT_EQ(windows.settings(), std::vector<std::string>{"reminder"});
  EXPECT_EQ(windows.prompts(), 0) << "no password for the reminder settings";
  EXPECT_TRUE(log.contains("[INFO] Tray: Tray opening reminder settings"));

  // From here on each opening of a settings window throws, and the tray has to turn that into a
  // log line instead of letting it end the loop.
  windows.fail_settings_with("no display");
  ASSERT_TRUE(platform.tray.choose("提醒设置"));
  EXPECT_TRUE(log.contains("[ERROR] Tray: Reminder settings error: no display"));

  BackendDouble backend;
  // The gate has to open first, so that the failure comes from the admin window behind it and is
  // logged in its own words.
  backend.answer("POST", "/api/auth/login", {200, R"({"data": {}})"});
  config.backend_url.set(backend.url());
  windows.answer_prompt_with("s3cret");
  ASSERT_TRUE(platform.tray.choose("管理员设置"));
  EXPECT_TRUE(log.contains("[ERROR] Tray: Settings window error: no display"));
  // The menu is still served after the failures.
  ASSERT_TRUE(platform.tray.choose("关于"));
  // The one box is the about box. The failed settings windows opened none, and neither did the
  // accepted login.
  EXPECT_EQ(windows.boxes().size(), 1u);
}

TEST_F(SystemTrayTest, AboutNamesVersionBackendAndDevice) {
  struct Case {
    const char* version;
    const char* backend;
    const char* device;
    std::string message;
  };
  // Asked for at run time, because an empty device name falls back to the machine's own name.
  const std::string host = platform::host_name();
  const Case cases[] = {
      {"1.0.1-dev.20260809.2053", "http://10.0.0.2:8000", "kid-pc",
       "Halvenor Agent\n版本: 1.0.1-dev.20260809.2053\n后端: http://10.0.0.2:8000\n设备: kid-pc"},
      {"", "", "", "Halvenor Agent\n版本: 0.0.0\n后端: (未设置)\n设备: " + host},
  };
  for (const Case& c : cases) {
    config.backend_url.set(c.backend);
    config.device_name.set(c.device);
    ScriptedTrayWindows shown;
    SystemTray subject(config, platform.tray, *platform.http, shown,
                       testing::fake_updater(platform));
    // Overrides the version after construction, so the text does not depend on what the tray would
    // find by itself.
    subject._current_version.set(c.version);
    subject._on_about();
    ASSERT_EQ(shown.boxes().size(), 1u);
    EXPECT_EQ(shown.boxes()[0].title, "关于 Halvenor");
    EXPECT_EQ(shown.boxes()[0].message, c.message);
    EXPECT_EQ(shown.boxes()[0].kind, "info");
  }
}

TEST_F(SystemTrayTest, TheUpdateItemRunsTheCheck) {
  testing::BackendDouble release_server;
  config.update_source.set(release_server.url() + "/rel");
  // The address stays configured but nobody answers there, so the check ends in the message about
  // an unreachable source.
  release_server.go_down();
  start_tray();
  tray->_current_version.set("1.0.0");
  ASSERT_TRUE(platform.tray.choose("检查更新"));
  // Waits for the box, since the check may still be going on when choose() returns.
  ASSERT_TRUE(wait_until([&] { return !windows.boxes().empty(); }));
  EXPECT_EQ(windows.boxes()[0].title, "检查更新");
  EXPECT_EQ(windows.boxes()[0].message, "更新源不可达，请检查网络或发布服务。");
  EXPECT_EQ(windows.boxes()[0].kind, "error");
  EXPECT_TRUE(log.contains("[INFO] Tray: [update] check_update: local_version='"));
}

TEST_F(SystemTrayTest, GreetsAndReportsAnUpdateOnceThenTheFlagIsGone) {
  struct Case {
    const char* version;
    const char* notice;
  };
  const Case cases[] = {
      {"1.10.20.300", "Halvenor 已完成更新 (1.10.20.)。"},
      {"1.0.2", "Halvenor 已完成更新 (1.0.2)。"},
      {"", "Halvenor 已完成更新。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Folder, platform and config are new for each case, so the count of two notifications and the
    // flag belong to this run alone.
    TempDir folder;
    FakePlatform fresh;
    AgentConfig fresh_config(fresh.services, folder.path());
    // The temporary stream closes at the end of the statement, so the flag is on disk before the
    // tray is made. Other tests here write an empty one; it is the file's existence that counts.
    std::ofstream(folder / "upgraded.flag") << "1";
    SystemTray subject(fresh_config, fresh.tray, *fresh.http, windows, testing::fake_updater(fresh),
                       {std::chrono::milliseconds(50), std::chrono::milliseconds(10), kNever});
    subject._current_version.set(c.version);
    std::thread running([&] { subject.run(); });
    ASSERT_TRUE(wait_until([&] { return fresh.tray.notifications().size() == 2; }));
    // Waited for separately, because seeing both notifications does not yet mean that the flag has
    // been removed.
    ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(folder / "upgraded.flag"); }));
    subject.stop();
    testing::join_within(running, "the tray's loop");
    auto shown = fresh.tray.notifications();
    // Which timer fired first is not the point here: the process test looks at the order.
    std::sort(shown.begin(), shown.end(),
              [](const auto& a, const auto& b) { return a.title < b.title; });
    // Strings compare by their UTF-8 bytes, and the greeting's title begins with E5, the update's
    // with E6, so the greeting comes first.
    EXPECT_EQ(shown[0].title, "已启动");
    EXPECT_EQ(shown[0].text, "Halvenor 正在守护");
    EXPECT_EQ(shown[1].title, "更新完成");
    EXPECT_EQ(shown[1].text, c.notice);
  }
}

TEST_F(SystemTrayTest, UpdateNoticeThatFailsKeepsTheFlagForTheNextStart) {
  std::ofstream(dir / "upgraded.flag") << "";
  // Set before the start, so that both the greeting and the update notice run into it.
  platform.tray.fail_notifications_with("no notification daemon");
  start_tray({std::chrono::milliseconds(10), std::chrono::milliseconds(10), kNever});
  // The two timers are equal, so either warning may come first; the wait ends when both are in the
  // log.
  ASSERT_TRUE(wait_until([&] {
    return log.contains("[WARNING] Tray: Upgrade notification failed: no notification daemon") &&
           log.contains("[WARNING] Tray: Startup notification failed: no notification daemon");
  }));
  // Once the loop has been joined, the check below looks at the state the tray leaves behind for
  // its next start.
  stop_tray();
  EXPECT_TRUE(std::filesystem::exists(dir / "upgraded.flag"));
}

TEST_F(SystemTrayTest, WithoutANotificationAreaOneWarningAndTheFlagIsStillConsumed) {
  std::ofstream(dir / "upgraded.flag") << "";
  // Here the icon itself cannot be made, unlike the test above, where the icon is up and the
  // notifications fail. That one keeps the flag, this one uses it up.
  platform.tray.fail_with("no session bus");
  SystemTray subject(config, platform.tray, *platform.http, windows,
                     testing::fake_updater(platform),
                     {std::chrono::milliseconds(10), std::chrono::milliseconds(10), kNever});
  // run() has to return by itself, as nobody calls stop() here.
  testing::finishes_within("a run without a notification area", [&] { subject.run(); });
  EXPECT_EQ(log.count("Tray icon unavailable, going on without it: no session bus"), 1);
  // The flag may go only after run() has returned, so this waits instead of looking once.
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(dir / "upgraded.flag"); }));
  EXPECT_TRUE(platform.tray.notifications().empty());
}

TEST_F(SystemTrayTest, TooltipFollowsThePolicyAtEveryRefresh) {
  config.update_state({.dry_run = false,
                       .is_over_limit = false,
                       .remaining_minutes = Number::integer(30),
                       .is_in_allowed_period = true});
  // The third timing is the interval of the tooltip's refresh; the first two stay out of the way.
  start_tray({kNever, kNever, std::chrono::milliseconds(20)});
  EXPECT_EQ(platform.tray.tooltip(), "Halvenor 剩余 30 分钟");
  // Changes the limit alone. The 30 minutes are still in the state, and the tooltip has to put the
  // limit before them.
  config.update_state({.is_over_limit = true});
  EXPECT_TRUE(wait_until([&] { return platform.tray.tooltip() == "Halvenor 已超限 — 锁屏中"; }))
      << platform.tray.tooltip();
  // Clears the limit in the same update that leaves the period, because a limit still set would
  // keep the lock text in the tooltip.
  config.update_state({.dry_run = true, .is_over_limit = false, .is_in_allowed_period = false});
  EXPECT_TRUE(wait_until([&] { return platform.tray.tooltip() == "Halvenor 时段外 [调试]"; }))
      << platform.tray.tooltip();
}

}  // namespace
}  // namespace halvenor
