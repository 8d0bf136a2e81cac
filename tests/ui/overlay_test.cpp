// The remaining-time overlay against real Tk: every state is read back from the widgets through
// the overlay's own interpreter. The display passes, blink steps and the extension's wait run
// from a fake timer queue that the tests fire themselves, so nothing waits on real time.

#include "ui/agent_overlay.h"

#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "backend/agent_cache.h"
#include "backend/policy_sync.h"
#include "support/backend_double.h"
#include "support/bounded_wait.h"
#include "support/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_access.h"
#include "support/ui_display.h"
#include "ui/close_request.h"
#include "ui/overlay_access.h"
#include "ui/pictures.h"

namespace halvenor {
namespace {

using testing::access;
using testing::BackendDouble;
using testing::FakePlatform;
using testing::LogCapture;
using testing::TempDir;

using Overlay = TimeOverlay;

// Timers that run only when a test fires them. Each entry keeps its delay, so a test can tell a
// display pass (1000 ms) from a blink step (400 ms) and the extension's wait (15000 ms).
class FakeTimers {
 public:
  void add(int milliseconds, std::function<void()> operation) {
    pending_.push_back({milliseconds, std::move(operation)});
  }
  std::size_t count(int milliseconds) const {
    std::size_t n = 0;
    for (const auto& entry : pending_) {
      n += entry.milliseconds == milliseconds ? 1 : 0;
    }
    return n;
  }
  std::size_t size() const { return pending_.size(); }
  // Runs the oldest operation waiting with this delay; false when there is none.
  bool fire(int milliseconds) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->milliseconds == milliseconds) {
        std::function<void()> operation = std::move(it->operation);
        pending_.erase(it);
        operation();
        return true;
      }
    }
    return false;
  }

 private:
  struct Entry {
    int milliseconds;
    std::function<void()> operation;
  };
  std::deque<Entry> pending_;
};

// The overlay's fixed values as the product is described, written out here rather than taken
// from its header: every test below then fails when one of them changes.
constexpr int kPass = 1000;
constexpr int kBlink = 400;
constexpr int kExtensionWait = 15000;

const std::string kGreen = "#4ADE80";
const std::string kAmber = "#FBBF24";
const std::string kRose = "#FB7185";
const std::string kOff = "#0F172A";
const std::string kGrey = "#94A3B8";
const std::string kPauseText = "⏸ 暂停计时";
const std::string kPausedText = "▶ 已暂停";
const std::string kPausedLabel = "已暂停 — 不计时";
const std::string kTimeUp = "时间已到 — 即将锁屏";
const std::string kExtensionText = "申请延长 15 分钟";
const std::string kWaitingText = "已申请，等待批准...";
const std::string kFailedText = "申请失败，请稍后再试";

TEST(OverlayLiterals, HeaderHoldsTheDescribedValues) {
  struct Literal {
    const char* name;
    std::string actual;
    std::string expected;
  };
  const std::vector<Literal> literals = {
      {"COLOR_NORMAL", Overlay::COLOR_NORMAL, kGreen},
      {"COLOR_WARNING", Overlay::COLOR_WARNING, kAmber},
      {"COLOR_DANGER", Overlay::COLOR_DANGER, kRose},
      {"BG_COLOR", Overlay::BG_COLOR, kOff},
      {"BLINK_WARNING", std::to_string(Overlay::BLINK_WARNING), std::to_string(kBlink)},
      {"PASS_INTERVAL", std::to_string(Overlay::PASS_INTERVAL), std::to_string(kPass)},
      {"EXTENSION_WAIT", std::to_string(Overlay::EXTENSION_WAIT), std::to_string(kExtensionWait)},
      {"EXTENSION_MINUTES", std::to_string(Overlay::EXTENSION_MINUTES), "15"},
      {"WINDOW_WIDTH", std::to_string(Overlay::WINDOW_WIDTH), "300"},
      {"WINDOW_HEIGHT", std::to_string(Overlay::WINDOW_HEIGHT), "90"},
      {"MARGIN_RIGHT", std::to_string(Overlay::MARGIN_RIGHT), "24"},
      {"MARGIN_BOTTOM", std::to_string(Overlay::MARGIN_BOTTOM), "80"},
      {"ALPHA", std::to_string(Overlay::ALPHA), std::to_string(0.92)},
  };
  for (const Literal& literal : literals) {
    EXPECT_EQ(literal.actual, literal.expected) << literal.name;
  }
}

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    halvenor::testing::ensure_ui_display();
    // Most tests begin where a policy is known; the fresh start has a test of its own.
    config->policy_known = true;
  }

  OverlayHooks fake_hooks() {
    OverlayHooks hooks;
    hooks.after = [this](int milliseconds, std::function<void()> operation) {
      timers.add(milliseconds, std::move(operation));
    };
    hooks.request_extension = [this](std::int64_t minutes) {
      requests.push_back(minutes);
      return request_answer;
    };
    // The request's thread, run when the test says: at once unless held.
    hooks.run_in_background = [this](std::function<void()> work) {
      if (hold_requests) {
        held.push_back(std::move(work));
      } else {
        work();
      }
    };
    hooks.play_sound = [this] { ++sounds; };
    return hooks;
  }

  // The window with its first display pass, as run() makes it before its event loop.
  void create(std::optional<OverlayHooks> hooks = std::nullopt) {
    overlay = std::make_unique<Overlay>(*config, monitor, hooks ? *hooks : fake_hooks());
    access(*overlay)._create_window();
    settle();
  }
  // What the event loop does between timers: geometry, mapping, redraw.
  void settle() { tk().call({"update"}); }
  tk::Interpreter& tk() { return *overlay->root; }

  // The next display pass, which must be the only one waiting: the passes form one chain.
  void pass() {
    ASSERT_EQ(timers.count(kPass), 1u) << "the passes are not one chain";
    timers.fire(kPass);
    settle();
  }
  void blink_step() {
    ASSERT_TRUE(timers.fire(kBlink)) << "no blink step waiting";
    settle();
  }

  std::string text() { return tk().option(".label", "-text"); }
  std::string fg() { return tk().option(".label", "-fg"); }
  std::string pause_text() { return tk().option(".pause", "-text"); }
  bool shown() {
    const std::string state = tk().call({"wm", "state", "."});
    EXPECT_TRUE(state == "normal" || state == "withdrawn") << state;
    return state == "normal";
  }
  bool ext_shown() { return tk().call({"winfo", "ismapped", ".extend"}) == "1"; }

  void set_remaining(std::optional<double> minutes) {
    StateUpdate update;
    update.remaining_minutes =
        minutes ? std::optional<Number>(Number::real(*minutes)) : std::optional<Number>();
    config->update_state(update);
  }
  void set_flags(bool over_limit, bool in_period) {
    StateUpdate update;
    update.is_over_limit = over_limit;
    update.is_in_allowed_period = in_period;
    config->update_state(update);
  }

  TempDir dir;
  FakePlatform platform;
  LogCapture log;
  std::unique_ptr<AgentConfig> config =
      std::make_unique<AgentConfig>(platform.services, dir.path());
  CacheManager cache{*config, platform.clock};
  UsageMonitor monitor{*config, cache, platform.services};
  FakeTimers timers;
  int sounds = 0;
  std::vector<std::int64_t> requests;
  Result<void> request_answer = Result<void>::success();
  bool hold_requests = false;
  std::vector<std::function<void()>> held;
  std::unique_ptr<Overlay> overlay;
};

TEST(OverlayVisibilityRule, FollowsLimitPeriodAndLead) {
  struct Case {
    bool over;
    bool in_period;
    double remaining;
    int lead;
    bool shown;
  };
  const std::vector<Case> cases = {
      {true, true, 500, 5, true},     {false, false, 500, 5, true},   {true, false, 0, 5, true},
      {false, true, 5, 5, true},      {false, true, 5.01, 5, false},  {false, true, 10, 10, true},
      {false, true, 10.5, 10, false}, {false, true, 1, 0, true},      {false, true, 1.5, 0, false},
      {false, true, 1, -3, true},     {false, true, 1.01, -3, false}, {false, true, 0, 5, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_show_overlay(c.over, c.in_period, c.remaining, c.lead), c.shown)
        << c.over << " " << c.in_period << " " << c.remaining << " " << c.lead;
  }
}

// A placement option as a number (Tk writes 1.0 back as "1").
double number(const std::string& text) {
  return std::stod(text);
}

TEST_F(OverlayTest, StartingFigureOfZeroShowsTimeUp) {
  // The policy's remaining minutes start at 0 until the backend says otherwise.
  create();
  EXPECT_TRUE(shown());
  EXPECT_EQ(text(), kTimeUp);
  EXPECT_TRUE(ext_shown());
  EXPECT_EQ(sounds, 1);
  // The first pass scheduled exactly the next one.
  EXPECT_EQ(timers.count(kPass), 1u);
}

TEST_F(OverlayTest, WindowIsBuiltAsDescribed) {
  set_flags(true, true);
  set_remaining(30);
  create();
  ASSERT_TRUE(shown());
  tk::Interpreter& t = tk();
  EXPECT_EQ(t.call({"wm", "title", "."}), "Halvenor");
  EXPECT_EQ(t.call({"wm", "overrideredirect", "."}), "1");
  EXPECT_EQ(t.call({"wm", "attributes", ".", "-topmost"}), "1");
  EXPECT_EQ(t.call({"wm", "attributes", ".", "-alpha"}), "0.92");
  EXPECT_EQ(t.option(".", "-background"), kOff);

  EXPECT_EQ(t.option(".label", "-font"), "{Segoe UI} 20 bold");
  EXPECT_EQ(t.option(".label", "-bg"), kOff);
  EXPECT_EQ(t.call({"dict", "get", t.call({"pack", "info", ".label"}), "-fill"}), "both");
  EXPECT_EQ(t.call({"dict", "get", t.call({"pack", "info", ".label"}), "-expand"}), "1");

  EXPECT_EQ(pause_text(), kPauseText);
  EXPECT_EQ(t.option(".pause", "-font"), "Arial 9");
  EXPECT_EQ(t.option(".pause", "-bg"), "#475569");
  EXPECT_EQ(t.option(".pause", "-fg"), "#F8FAFC");
  EXPECT_EQ(t.option(".pause", "-activebackground"), "#64748B");
  EXPECT_EQ(t.option(".pause", "-relief"), "flat");
  EXPECT_EQ(t.option(".pause", "-borderwidth"), "1");
  EXPECT_EQ(t.option(".pause", "-cursor"), "hand2");
  const std::string pause_place = t.call({"place", "info", ".pause"});
  EXPECT_EQ(number(t.call({"dict", "get", pause_place, "-relx"})), 1.0);
  EXPECT_EQ(number(t.call({"dict", "get", pause_place, "-rely"})), 0.0);
  EXPECT_EQ(t.call({"dict", "get", pause_place, "-anchor"}), "ne");
  EXPECT_EQ(t.call({"dict", "get", pause_place, "-x"}), "-4");
  EXPECT_EQ(t.call({"dict", "get", pause_place, "-y"}), "4");

  EXPECT_EQ(t.option(".extend", "-text"), kExtensionText);
  EXPECT_EQ(t.option(".extend", "-font"), "Arial 11 bold");
  EXPECT_EQ(t.option(".extend", "-bg"), "#F59E0B");
  EXPECT_EQ(t.option(".extend", "-fg"), "#000000");
  EXPECT_EQ(t.option(".extend", "-activebackground"), "#D97706");
  EXPECT_EQ(t.option(".extend", "-relief"), "raised");
  EXPECT_EQ(t.option(".extend", "-borderwidth"), "2");
  EXPECT_EQ(t.option(".extend", "-cursor"), "hand2");
  EXPECT_EQ(t.call({"winfo", "manager", ".extend"}), "") << "created but not shown";

  EXPECT_EQ(t.option(".drag_hint", "-text"), "↕ 可拖拽");
  EXPECT_EQ(t.option(".drag_hint", "-font"), "Arial 7");
  EXPECT_EQ(t.option(".drag_hint", "-fg"), "#64748B");
  EXPECT_EQ(t.option(".drag_hint", "-bg"), kOff);
  const std::string hint_place = t.call({"place", "info", ".drag_hint"});
  EXPECT_EQ(number(t.call({"dict", "get", hint_place, "-relx"})), 1.0);
  EXPECT_EQ(number(t.call({"dict", "get", hint_place, "-rely"})), 1.0);
  EXPECT_EQ(t.call({"dict", "get", hint_place, "-anchor"}), "se");
  EXPECT_EQ(t.call({"dict", "get", hint_place, "-x"}), "-4");
  EXPECT_EQ(t.call({"dict", "get", hint_place, "-y"}), "-2");

  // Hidden and shown again, the window keeps its opacity.
  set_flags(false, true);
  pass();
  ASSERT_FALSE(shown());
  set_flags(true, true);
  pass();
  ASSERT_TRUE(shown());
  EXPECT_EQ(t.call({"wm", "attributes", ".", "-alpha"}), "0.92");
}

TEST_F(OverlayTest, StartsInTheBottomRightCorner) {
  create();
  const int width = std::stoi(tk().call({"winfo", "screenwidth", "."}));
  const int height = std::stoi(tk().call({"winfo", "screenheight", "."}));
  const int x = width - 300 - 24;
  const int y = height - 90 - 80;
  EXPECT_EQ(tk().call({"wm", "geometry", "."}),
            "300x90+" + std::to_string(x) + "+" + std::to_string(y));
  EXPECT_EQ(tk().call({"winfo", "x", "."}), std::to_string(x));
  EXPECT_EQ(tk().call({"winfo", "y", "."}), std::to_string(y));
}

// One first pass from a fresh start, by the policy's figure and the reminder lead.
struct PassCase {
  const char* name;
  int lead;
  std::optional<double> remaining;
  bool over_limit;
  bool in_period;
  bool shown;
  std::string text;   // "" for a hidden window, which keeps its first text
  std::string color;  // the band colour ("" when hidden)
  bool blinking;
  bool ext;
  int sounds;
};

void PrintTo(const PassCase& c, std::ostream* out) {
  *out << c.name;
}

class OverlayFirstPass : public OverlayTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(OverlayFirstPass, ShowsTheBandOfTheRemainingTime) {
  const PassCase& c = GetParam();
  config->remind_before_minutes = c.lead;
  set_remaining(c.remaining);
  set_flags(c.over_limit, c.in_period);
  create();

  EXPECT_EQ(shown(), c.shown);
  EXPECT_EQ(access(*overlay).blinking(), c.blinking);
  EXPECT_EQ(ext_shown(), c.ext);
  EXPECT_EQ(sounds, c.sounds);
  if (!c.shown) {
    EXPECT_EQ(text(), "Halvenor");
    EXPECT_EQ(fg(), kGreen);
    EXPECT_EQ(access(*overlay).last_remaining(), -1) << "a hidden pass keeps the last figure";
    EXPECT_EQ(timers.count(kBlink), 0u);
    return;
  }
  EXPECT_EQ(text(), c.text);
  if (c.blinking) {
    // The chain's first step ran at once: the text starts off, then comes back in its colour.
    EXPECT_EQ(fg(), kOff);
    EXPECT_EQ(timers.count(kBlink), 1u);
    blink_step();
    EXPECT_EQ(fg(), c.color);
  } else {
    EXPECT_EQ(fg(), c.color);
    EXPECT_EQ(timers.count(kBlink), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bands, OverlayFirstPass,
    ::testing::Values(
        PassCase{"Lead5At30", 5, 30, false, true, false, "", "", false, false, 0},
        PassCase{"Lead5At10", 5, 10, false, true, false, "", "", false, false, 0},
        PassCase{"Lead5At5_5", 5, 5.5, false, true, false, "", "", false, false, 0},
        PassCase{"Lead5At5", 5, 5.0, false, true, true, "剩余 5 分钟", kAmber, true, true, 1},
        PassCase{"Lead5At1", 5, 1.0, false, true, true, "剩余 1 分钟", kRose, true, true, 1},
        PassCase{"Lead5At0_5", 5, 0.5, false, true, true, "剩余 0 分钟", kRose, true, true, 1},
        PassCase{"Lead5At0", 5, 0, false, true, true, kTimeUp, kRose, true, true, 1},
        PassCase{"Lead5AtMinus3", 5, -3, false, true, true, kTimeUp, kRose, true, true, 1},
        PassCase{"Lead10At30", 10, 30, false, true, false, "", "", false, false, 0},
        PassCase{"Lead10At10", 10, 10, false, true, true, "剩余 10 分钟", kGreen, false, false, 0},
        PassCase{"Lead10At7", 10, 7, false, true, true, "剩余 7 分钟", kGreen, false, false, 0},
        PassCase{"Lead10At5_5", 10, 5.5, false, true, true, "剩余 5 分钟", kGreen, false, false, 0},
        PassCase{"Lead10At5", 10, 5.0, false, true, true, "剩余 5 分钟", kAmber, true, true, 1},
        PassCase{"Lead10At1", 10, 1.0, false, true, true, "剩余 1 分钟", kRose, true, true, 1},
        PassCase{"Lead10At0_5", 10, 0.5, false, true, true, "剩余 0 分钟", kRose, true, true, 1},
        PassCase{"Lead10At0", 10, 0, false, true, true, kTimeUp, kRose, true, true, 1},
        PassCase{"Lead0IsFiveAt5", 0, 5.0, false, true, true, "剩余 5 分钟", kAmber, true, true, 1},
        PassCase{"Lead0IsFiveAt5_5", 0, 5.5, false, true, false, "", "", false, false, 0},
        PassCase{"NegativeLeadAt1", -3, 1.0, false, true, true, "剩余 1 分钟", kRose, true, true,
                 1},
        PassCase{"NegativeLeadAt1_5", -3, 1.5, false, true, false, "", "", false, false, 0},
        PassCase{"OverLimitAt30", 5, 30, true, true, true, "剩余 30 分钟", kGreen, false, false, 0},
        PassCase{"OutsidePeriodAt30", 5, 30, false, false, true, "剩余 30 分钟", kGreen, false,
                 false, 0},
        PassCase{"OverLimitAt3", 5, 3, true, true, true, "剩余 3 分钟", kAmber, true, true, 1},
        // A figure beyond every integer type still shows its exact whole number.
        PassCase{"OverLimitAtHugeFigure", 5, 1e20, true, true, true,
                 "剩余 100000000000000000000 分钟", kGreen, false, false, 0}),
    [](const ::testing::TestParamInfo<PassCase>& param_info) {
      return std::string(param_info.param.name);
    });

// A null figure from the policy: the overlay counts its own from the limit and the active time.
struct OwnFigureCase {
  const char* name;
  double daily_limit;
  double active_minutes;
  double extension;
  std::string text;
  std::string color;
};

void PrintTo(const OwnFigureCase& c, std::ostream* out) {
  *out << c.name;
}

class OverlayOwnFigure : public OverlayTest, public ::testing::WithParamInterface<OwnFigureCase> {};

TEST_P(OverlayOwnFigure, CountsFromTheLimitAndTheActiveMinutes) {
  const OwnFigureCase& c = GetParam();
  config->daily_limit.set(Number::real(c.daily_limit));
  config->temp_extension_minutes.set(Number::real(c.extension));
  access(monitor)._add_active_seconds(c.active_minutes * 60);
  set_remaining(std::nullopt);
  create();
  ASSERT_TRUE(shown());
  EXPECT_EQ(text(), c.text);
  blink_step();
  EXPECT_EQ(fg(), c.color);
}

INSTANTIATE_TEST_SUITE_P(
    NullFigure, OverlayOwnFigure,
    ::testing::Values(OwnFigureCase{"LimitMinusActive", 120, 117.5, 0, "剩余 2 分钟", kAmber},
                      OwnFigureCase{"PlusPositiveExtension", 60, 62, 5, "剩余 3 分钟", kAmber},
                      OwnFigureCase{"NegativeExtensionIgnored", 10, 7, -3, "剩余 3 分钟", kAmber},
                      OwnFigureCase{"UsedUpIsZero", 10, 20, 0, kTimeUp, kRose},
                      OwnFigureCase{"LastMinute", 10, 9.25, 0, "剩余 0 分钟", kRose}),
    [](const ::testing::TestParamInfo<OwnFigureCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST_F(OverlayTest, PolicyFigureIsShownAsReceivedWithoutCountingDown) {
  config->daily_limit.set(Number::integer(10));
  access(monitor)._add_active_seconds(9 * 60);  // would leave 1 minute if the overlay counted
  set_remaining(3);
  create();
  EXPECT_EQ(text(), "剩余 3 分钟");
  access(monitor)._add_active_seconds(5 * 60);
  pass();
  EXPECT_EQ(text(), "剩余 3 分钟");
}

TEST_F(OverlayTest, BlinkChainStartsOnceAndKeepsItsStartColour) {
  set_remaining(3);
  create();
  ASSERT_TRUE(access(*overlay).blinking());
  EXPECT_EQ(fg(), kOff);
  blink_step();
  EXPECT_EQ(fg(), kAmber);
  blink_step();
  EXPECT_EQ(fg(), kOff);
  // Further passes in the band start no second chain.
  for (int i = 0; i < 3; ++i) {
    pass();
    EXPECT_EQ(fg(), kAmber) << "each pass sets the band colour";
    EXPECT_EQ(timers.count(kBlink), 1u) << "a second blink chain";
  }
  // Into the last minute: the pass shows rose, the chain goes on against amber.
  set_remaining(0.5);
  pass();
  EXPECT_EQ(fg(), kRose);
  blink_step();
  EXPECT_EQ(fg(), kAmber);
  blink_step();
  EXPECT_EQ(fg(), kOff);
  blink_step();
  EXPECT_EQ(fg(), kAmber);
  EXPECT_EQ(timers.count(kBlink), 1u);
}

TEST_F(OverlayTest, BlinkStopsWhenMoreThanFiveMinutesRemain) {
  config->remind_before_minutes = 10;
  set_remaining(4);
  create();
  ASSERT_EQ(timers.count(kBlink), 1u);
  set_remaining(7);
  pass();
  EXPECT_FALSE(access(*overlay).blinking());
  EXPECT_EQ(fg(), kGreen);
  EXPECT_FALSE(ext_shown());
  // The step already waiting ends the chain without touching the colour.
  blink_step();
  EXPECT_EQ(fg(), kGreen);
  EXPECT_EQ(timers.count(kBlink), 0u);
  // Back in the band, a fresh chain starts.
  set_remaining(2);
  pass();
  EXPECT_TRUE(access(*overlay).blinking());
  EXPECT_EQ(timers.count(kBlink), 1u);
}

TEST_F(OverlayTest, BlinkStopsWhenTheWindowHides) {
  set_remaining(2);
  create();
  blink_step();
  blink_step();
  ASSERT_EQ(fg(), kOff);
  set_remaining(30);
  pass();
  EXPECT_FALSE(shown());
  EXPECT_FALSE(access(*overlay).blinking());
  EXPECT_EQ(fg(), kGreen);
  // Hiding leaves the texts and the extension button as they were.
  EXPECT_EQ(text(), "剩余 2 分钟");
  EXPECT_EQ(tk().call({"winfo", "manager", ".extend"}), "pack");
  EXPECT_EQ(access(*overlay).last_remaining(), 2);
  blink_step();
  EXPECT_EQ(timers.count(kBlink), 0u);
  EXPECT_EQ(fg(), kGreen);
}

TEST_F(OverlayTest, SoundPlaysAtEachChangeOfTheWholeMinute) {
  config->remind_before_minutes = 10;
  struct Step {
    std::optional<double> remaining;
    int sounds;  // in all, after the pass
    long long last;
  };
  // 30 hides the window; the last figure shown stays 3 while hidden.
  const std::vector<Step> steps = {
      {5.5, 0, 5},
      {5.0, 0, 5},
      {4.9, 1, 4},
      {4.2, 1, 4},
      {4.0, 1, 4},
      {3.99, 2, 3},
      {30, 2, 3},
      {3.5, 2, 3},
      {2.0, 3, 2},
      {2.0, 3, 2},
      {0.5, 4, 0},
      {0, 4, 0},
      {8, 4, 8},
      {4, 5, 4},
      // A partial grant raises the figure within the band: a change all the same.
      {1.0, 6, 1},
      {3.0, 7, 3},
      {3.2, 7, 3},
  };
  set_remaining(steps[0].remaining);
  create();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    if (i > 0) {
      set_remaining(steps[i].remaining);
      pass();
    }
    EXPECT_EQ(sounds, steps[i].sounds);
    EXPECT_EQ(access(*overlay).last_remaining(), steps[i].last);
  }
}

TEST_F(OverlayTest, AmberAtFiveStartsBlinkingWithoutASoundAfterFiveAndAHalf) {
  config->remind_before_minutes = 10;
  set_remaining(5.5);
  create();
  EXPECT_EQ(text(), "剩余 5 分钟");
  EXPECT_EQ(fg(), kGreen);
  EXPECT_FALSE(ext_shown());
  set_remaining(5.0);
  pass();
  EXPECT_EQ(text(), "剩余 5 分钟");
  EXPECT_TRUE(access(*overlay).blinking());
  EXPECT_TRUE(ext_shown());
  EXPECT_EQ(sounds, 0);
  blink_step();
  EXPECT_EQ(fg(), kAmber);
}

TEST_F(OverlayTest, PausedPassShowsThePauseAndLeavesTheRestAlone) {
  set_remaining(3);
  create();
  ASSERT_TRUE(ext_shown());
  const int sounds_before = sounds;
  config->paused = true;
  pass();
  EXPECT_EQ(text(), kPausedLabel);
  EXPECT_EQ(fg(), kGrey);
  EXPECT_EQ(pause_text(), kPausedText);
  EXPECT_FALSE(ext_shown());
  EXPECT_TRUE(shown()) << "the paused pass keeps the visibility";
  EXPECT_EQ(access(*overlay).last_remaining(), 3);
  EXPECT_EQ(sounds, sounds_before);
  // The running blink chain is not stopped: it overdraws the grey text with its own colour.
  EXPECT_TRUE(access(*overlay).blinking());
  blink_step();
  EXPECT_EQ(fg(), kAmber);
  blink_step();
  EXPECT_EQ(fg(), kOff);
  pass();
  EXPECT_EQ(fg(), kGrey);
  EXPECT_EQ(timers.count(kBlink), 1u);

  // A hidden window stays hidden while paused.
  config->paused = false;
  set_remaining(30);
  pass();
  ASSERT_FALSE(shown());
  config->paused = true;
  pass();
  EXPECT_FALSE(shown());
  EXPECT_EQ(text(), kPausedLabel);
}

TEST_F(OverlayTest, PauseButtonPausesWithinTheBudgetAndAlwaysResumes) {
  config->pause_limit_per_day = 3;
  config->pauses_today = 1;
  set_remaining(30);
  create();
  log.clear();

  tk().call({".pause", "invoke"});
  EXPECT_TRUE(config->paused.load());
  EXPECT_EQ(config->pauses_today.load(), 2);
  EXPECT_EQ(pause_text(), kPausedText);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[INFO] Overlay: Timer paused by user (2/3)"});

  log.clear();
  tk().call({".pause", "invoke"});
  EXPECT_FALSE(config->paused.load());
  EXPECT_EQ(config->pauses_today.load(), 2) << "a resumed pause still counts";
  EXPECT_EQ(pause_text(), kPauseText);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[INFO] Overlay: Timer resumed by user"});

  tk().call({".pause", "invoke"});
  EXPECT_EQ(config->pauses_today.load(), 3);
  tk().call({".pause", "invoke"});  // resume
  ASSERT_FALSE(config->paused.load());

  // The budget is used up: nothing changes, only the log says why.
  log.clear();
  tk().call({".pause", "invoke"});
  EXPECT_FALSE(config->paused.load());
  EXPECT_EQ(config->pauses_today.load(), 3);
  EXPECT_EQ(pause_text(), kPauseText);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[INFO] Overlay: Pause limit reached for today"});

  // Paused with the budget used up (a pause from before a restart): pressing resumes.
  config->paused = true;
  pass();
  EXPECT_EQ(pause_text(), kPausedText);
  tk().call({".pause", "invoke"});
  EXPECT_FALSE(config->paused.load());
  EXPECT_EQ(pause_text(), kPauseText);
}

TEST_F(OverlayTest, RestartOnTheSameDayWhilePausedShowsThePauseAtOnce) {
  config->pause_limit_per_day = 3;
  set_remaining(20);
  create();
  tk().call({".pause", "invoke"});
  ASSERT_TRUE(config->paused.load());
  config->_save_cache();
  overlay.reset();
  timers = FakeTimers();

  // The next start reads the saved pause back (same folder, same service day).
  config = std::make_unique<AgentConfig>(platform.services, dir.path());
  ASSERT_TRUE(config->paused.load());
  ASSERT_EQ(config->pauses_today.load(), 1);
  create();
  EXPECT_TRUE(shown());
  EXPECT_EQ(text(), kPausedLabel);
  EXPECT_EQ(fg(), kGrey);
  EXPECT_EQ(pause_text(), kPausedText);
}

TEST_F(OverlayTest, ExtensionButtonAsksOnceAndAgainAfterItsWait) {
  set_remaining(4);
  create();
  ASSERT_TRUE(ext_shown());
  // It stands above the label, with 4 pixels above it and none below.
  EXPECT_EQ(tk().call({"pack", "slaves", "."}), ".extend .label");
  EXPECT_EQ(tk().call({"dict", "get", tk().call({"pack", "info", ".extend"}), "-pady"}), "4 0");
  log.clear();

  tk().call({".extend", "invoke"});
  EXPECT_EQ(requests, std::vector<std::int64_t>{15});
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[INFO] Overlay: Extension requested by user via overlay"});
  EXPECT_EQ(tk().option(".extend", "-text"), kWaitingText);
  EXPECT_EQ(tk().option(".extend", "-state"), "disabled");
  EXPECT_TRUE(access(*overlay).extension_requested());
  EXPECT_EQ(timers.count(kExtensionWait), 1u);

  // A second press within the wait sends nothing, through the button or its command.
  tk().call({".extend", "invoke"});
  access(*overlay)._on_request_extension();
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(timers.count(kExtensionWait), 1u);
  pass();
  EXPECT_EQ(tk().option(".extend", "-text"), kWaitingText);
  EXPECT_TRUE(ext_shown());

  // The wait is over: ready again, hidden until the next pass brings it back.
  ASSERT_TRUE(timers.fire(kExtensionWait));
  settle();
  EXPECT_FALSE(access(*overlay).extension_requested());
  EXPECT_EQ(tk().option(".extend", "-text"), kExtensionText);
  EXPECT_EQ(tk().option(".extend", "-state"), "normal");
  EXPECT_FALSE(ext_shown());
  pass();
  EXPECT_TRUE(ext_shown());
  tk().call({".extend", "invoke"});
  EXPECT_EQ(requests.size(), 2u);
}

TEST_F(OverlayTest, FailedExtensionRequestSaysSoForTheWait) {
  request_answer = Result<void>::failure("HTTP 500");
  set_remaining(1);
  create();
  log.clear();
  tk().call({".extend", "invoke"});
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(tk().option(".extend", "-text"), kFailedText);
  EXPECT_EQ(tk().option(".extend", "-state"), "disabled");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[INFO] Overlay: Extension requested by user via overlay",
                                      "[WARNING] Overlay: Extension request failed: HTTP 500"}));
  tk().call({".extend", "invoke"});
  EXPECT_EQ(requests.size(), 1u);
  pass();
  EXPECT_EQ(tk().option(".extend", "-text"), kFailedText) << "the failure stays for the wait";
  ASSERT_TRUE(timers.fire(kExtensionWait));
  settle();
  EXPECT_EQ(tk().option(".extend", "-text"), kExtensionText);
  EXPECT_EQ(tk().option(".extend", "-state"), "normal");
}

// Neither a throw of something that is not a std::exception nor a missing thread may leave the
// button waiting for ever or escape into Tcl.
TEST_F(OverlayTest, ExtensionRequestThatThrowsIsAFailure) {
  OverlayHooks hooks = fake_hooks();
  hooks.request_extension = [](std::int64_t) -> Result<void> { throw 42; };
  set_remaining(2);
  create(hooks);
  log.clear();
  tk().call({".extend", "invoke"});
  EXPECT_EQ(tk().option(".extend", "-text"), kFailedText);
  EXPECT_TRUE(log.contains("[WARNING] Overlay: Extension request failed: unknown failure"))
      << ::testing::PrintToString(log.lines());
}

// The request goes from another thread: the press returns at once with the button waiting, the
// passes go on meanwhile, and what comes back shows at the next pass.
TEST_F(OverlayTest, ExtensionRequestRunsBesideThePasses) {
  hold_requests = true;
  set_remaining(4);
  create();
  tk().call({".extend", "invoke"});
  EXPECT_EQ(tk().option(".extend", "-text"), kWaitingText);
  EXPECT_EQ(tk().option(".extend", "-state"), "disabled");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(requests.empty()) << "sent on the overlay's own thread";
  for (const double remaining : {3.0, 2.0}) {
    set_remaining(remaining);
    pass();
    EXPECT_EQ(text(), "剩余 " + std::to_string(static_cast<int>(remaining)) + " 分钟");
  }
  // The wait runs out first: the button keeps waiting while the request is on its way.
  ASSERT_TRUE(timers.fire(kExtensionWait));
  settle();
  EXPECT_EQ(tk().option(".extend", "-text"), kWaitingText);
  EXPECT_TRUE(access(*overlay).extension_requested());
  tk().call({".extend", "invoke"});
  EXPECT_EQ(held.size(), 1u) << "a second request beside the first";

  // It fails late: the failure shows for a wait of its own, then the button is ready again.
  request_answer = Result<void>::failure("timed out");
  held.front()();
  pass();
  EXPECT_EQ(tk().option(".extend", "-text"), kFailedText);
  ASSERT_TRUE(timers.fire(kExtensionWait));
  settle();
  EXPECT_FALSE(access(*overlay).extension_requested());
  EXPECT_EQ(tk().option(".extend", "-text"), kExtensionText);
}

TEST_F(OverlayTest, ExtensionRequestReachesTheBackend) {
  BackendDouble backend;
  struct Case {
    const char* name;
    int status;  // 0: the backend refuses the connection
    std::string button;
    std::string warning;  // the start of the logged reason, "" for none
  };
  const std::vector<Case> cases = {
      {"accepted", 200, kWaitingText, ""},
      {"refused", 500, kFailedText, "[WARNING] Overlay: Extension request failed: HTTP 500"},
      {"offline", 0, kFailedText, "[WARNING] Overlay: Extension request failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend.clear_requests();
    backend.answer("POST", "/api/agent/extension/request", {c.status, "{}"});
    if (c.status == 0) {
      backend.go_down();
    }
    TempDir folder;
    testing::write_file(folder / "config.json",
                        R"({"backend_url": ")" + backend.url() + R"(", "device_id": "dev-1"})");
    AgentConfig registered(platform.services, folder.path());
    connect_to_backend(registered, platform.services);
    registered.policy_known = true;
    StateUpdate update;
    update.remaining_minutes = std::optional<Number>(Number::integer(2));
    registered.update_state(update);

    // The agent's own request path: no request hook.
    OverlayHooks hooks = fake_hooks();
    hooks.request_extension = nullptr;
    Overlay real(registered, monitor, hooks);
    access(real)._create_window();
    real.root->call({"update"});
    ASSERT_EQ(real.root->call({"winfo", "ismapped", ".extend"}), "1");
    log.clear();
    real.root->call({".extend", "invoke"});
    const auto sent = backend.requests_to("/api/agent/extension/request");
    if (c.status != 0) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].body, R"({"requested_minutes": 15})");
      EXPECT_EQ(sent[0].header("X-Hardware-ID"), testing::FAKE_HARDWARE_ID);
    }
    EXPECT_EQ(real.root->option(".extend", "-state"), "disabled");
    EXPECT_EQ(real.root->option(".extend", "-text"), c.button);
    const auto warnings = log.lines();
    if (c.warning.empty()) {
      EXPECT_EQ(warnings.size(), 1u) << warnings.back();
    } else {
      ASSERT_EQ(warnings.size(), 2u);
      EXPECT_EQ(warnings[1].rfind(c.warning, 0), 0u) << warnings[1];
      EXPECT_GT(warnings[1].size(),
                std::string("[WARNING] Overlay: Extension request failed: ").size())
          << "no reason given";
    }
    real.root->call({".extend", "invoke"});
    EXPECT_EQ(backend.requests_to("/api/agent/extension/request").size(), sent.size());
    timers = FakeTimers();
    if (c.status == 0) {
      backend.come_back();
    }
  }
}

// The agent's own thread and request path against a backend that holds its answer for 20
// seconds, longer than the client waits: the passes go on all the while, and the time-out
// shows on the button once it comes.
TEST_F(OverlayTest, HeldBackendAnswerDoesNotStopThePasses) {
  BackendDouble backend;
  testing::ScriptedAnswer held_answer;
  held_answer.delay = std::chrono::seconds(20);
  backend.answer("POST", "/api/agent/extension/request", held_answer);
  testing::write_file(dir / "config.json",
                      R"({"backend_url": ")" + backend.url() + R"(", "device_id": "dev-1"})");
  config = std::make_unique<AgentConfig>(platform.services, dir.path());
  connect_to_backend(*config, platform.services);
  config->policy_known = true;
  set_remaining(4);
  OverlayHooks hooks = fake_hooks();
  hooks.request_extension = nullptr;
  hooks.run_in_background = nullptr;
  create(hooks);
  log.clear();

  tk().call({".extend", "invoke"});
  EXPECT_EQ(tk().option(".extend", "-text"), kWaitingText);
  ASSERT_TRUE(backend.wait_for_requests("/api/agent/extension/request", 1, testing::kWaitLimit));
  EXPECT_TRUE(access(*overlay).extension_in_flight()) << "the press waited for the answer";
  // Passes while the answer is held: each one does its work.
  for (const double remaining : {3.0, 2.0, 1.0}) {
    set_remaining(remaining);
    pass();
    EXPECT_EQ(text(), "剩余 " + std::to_string(static_cast<int>(remaining)) + " 分钟");
  }
  // The client gives up after its own time-out (10 s per wait); the limit is well past it.
  const bool failed = testing::wait_until(
      [&] {
        pass();
        return tk().option(".extend", "-text") == kFailedText;
      },
      std::chrono::seconds(90), std::chrono::milliseconds(50));
  EXPECT_TRUE(failed) << "the time-out never showed";
  int warnings = 0;
  for (const std::string& line : log.lines()) {
    warnings += line.rfind("[WARNING] Overlay: Extension request failed: ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(warnings, 1) << ::testing::PrintToString(log.lines());
}

TEST_F(OverlayTest, DraggingTheTextsMovesTheWindow) {
  set_remaining(3);
  create();
  ASSERT_TRUE(shown());
  for (const std::string widget : {".label", ".drag_hint"}) {
    SCOPED_TRACE(widget);
    const int x = std::stoi(tk().call({"winfo", "x", "."}));
    const int y = std::stoi(tk().call({"winfo", "y", "."}));
    tk().call({"event", "generate", widget, "<Button-1>", "-x", "10", "-y", "12"});
    EXPECT_EQ(access(*overlay).drag_start(), std::make_pair(10, 12));
    // Button 1 held (its state bit) while the pointer moves 30 right and 15 up.
    tk().call(
        {"event", "generate", widget, "<B1-Motion>", "-x", "40", "-y", "-3", "-state", "256"});
    EXPECT_EQ(tk().call({"wm", "geometry", "."}).substr(0, 7), "300x90+") << "the size stays";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline &&
           tk().call({"winfo", "x", "."}) != std::to_string(x + 30)) {
      settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(tk().call({"winfo", "x", "."}), std::to_string(x + 30));
    EXPECT_EQ(tk().call({"winfo", "y", "."}), std::to_string(y - 15));
  }
  // A press on a button starts no drag.
  tk().call({"event", "generate", ".pause", "<Button-1>", "-x", "2", "-y", "3"});
  EXPECT_EQ(access(*overlay).drag_start(), std::make_pair(10, 12));
}

TEST_F(OverlayTest, FailedPassIsLoggedAndTheNextOneStillComes) {
  set_remaining(30);
  create();
  log.clear();
  tk().call({"destroy", ".label"});
  set_remaining(3);
  pass();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("[ERROR] Overlay: Overlay update error: ", 0), 0u)
      << log.lines()[0];
  EXPECT_NE(log.lines()[0].find(".label"), std::string::npos) << log.lines()[0];
  EXPECT_EQ(timers.count(kPass), 1u);
  pass();
  EXPECT_EQ(log.count(log.records()[0].message), 2);
}

TEST_F(OverlayTest, FigureThatIsNotFiniteIsAFailedPass) {
  set_flags(true, true);
  create();
  log.clear();
  StateUpdate update;
  update.remaining_minutes = std::optional<Number>(Number::real(HUGE_VAL));
  config->update_state(update);
  pass();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[ERROR] Overlay: Overlay update error: the "
                                                  "remaining time is not a finite number"});
  EXPECT_EQ(timers.count(kPass), 1u);
}

TEST_F(OverlayTest, TextsAreSetLiterallyAndOutsideTextsAreNotShown) {
  // The overlay shows no text from outside: the reminder and the user names stay out of it.
  config->remind_message.set("[exit] $x {");
  config->target_username.set("\"; destroy .");
  set_remaining(0);
  create();
  // Its own texts hold blanks and dashes and arrive as one word each, exactly.
  EXPECT_EQ(text(), kTimeUp);
  config->paused = true;
  pass();
  EXPECT_EQ(text(), kPausedLabel);
  EXPECT_EQ(pause_text(), kPausedText);
  EXPECT_TRUE(tk().main_window_exists());
  EXPECT_FALSE(tk().try_call({"set", "x"}).ok());
}

TEST_F(OverlayTest, RunCreatesTheWindowLogsAndRunsTheLoopOnRealTimers) {
  // Here the test ends the loop; in the agent a window that goes is built again.
  // The interpreter's own timers this time. The first pass (2 minutes left, nothing shown
  // before) plays the sound; the fake then pauses the timer and arms a probe 1.5 s later, by
  // which time a pass on a real timer has shown the pause. The probe closes the window, which is
  // the one thing that ends the loop.
  std::string seen;
  OverlayHooks hooks;
  hooks.play_sound = [&] {
    ++sounds;
    config->paused = true;
    overlay->root->after(1500, [&] {
      seen = overlay->root->option(".label", "-text");
      overlay->root->call({"destroy", "."});
    });
  };
  set_remaining(2);
  overlay = std::make_unique<Overlay>(*config, monitor, hooks);
  access(*overlay).stop_after_window();
  log.clear();
  overlay->run();
  EXPECT_EQ(sounds, 1);
  EXPECT_EQ(seen, kPausedLabel) << "no pass ran on the interpreter's own timer";
  EXPECT_EQ(log.count("Overlay window created"), 1);
}

// Alt+F4 or a close button: the overlay stays, and its passes go on.
TEST_F(OverlayTest, CloseRequestLeavesTheWindowInPlace) {
  set_remaining(3);
  create();
  ASSERT_TRUE(shown());
  log.clear();
  testing::send_close_request(tk());
  const bool heard = testing::wait_until([&] {
    if (!tk().main_window_exists()) {
      return true;
    }
    settle();
    return log.contains("Overlay close request ignored");
  });
  ASSERT_TRUE(tk().main_window_exists()) << "the close request destroyed the overlay";
  EXPECT_TRUE(heard) << "the close request never arrived";
  EXPECT_TRUE(shown());
  set_remaining(2);
  pass();
  EXPECT_EQ(text(), "剩余 2 分钟");
}

// Should the window go all the same, the loop logs it and builds a new one.
TEST_F(OverlayTest, WindowThatGoesIsBuiltAgain) {
  int windows = 0;
  OverlayHooks hooks;  // the interpreter's own timers
  hooks.play_sound = [&] {
    // The first pass of each window plays the sound (2 minutes left): it ends that window soon.
    if (++windows == 2) {
      access(*overlay).stop_after_window();
    }
    tk::Interpreter* root = overlay->root.get();
    root->after(100, [root] { root->call({"destroy", "."}); });
  };
  set_remaining(2);
  overlay = std::make_unique<Overlay>(*config, monitor, hooks);
  log.clear();
  overlay->run();
  EXPECT_EQ(windows, 2);
  EXPECT_EQ(log.count("Overlay window created"), 2);
  EXPECT_EQ(log.count("Overlay window was destroyed; building it again"), 1);
  EXPECT_TRUE(log.contains("[ERROR] Overlay: Overlay window was destroyed"));
}

// A fresh install knows no policy yet; its starting figure of 0 minutes is no reason to warn.
TEST_F(OverlayTest, FreshStartStaysHiddenUntilAPolicyIsKnown) {
  config->policy_known = false;
  create();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(shown());
    EXPECT_FALSE(access(*overlay).blinking());
    EXPECT_EQ(timers.count(kBlink), 0u);
    EXPECT_EQ(sounds, 0);
    EXPECT_EQ(tk().call({"winfo", "manager", ".extend"}), "");
    pass();
  }
  // The first policy arrives with 3 minutes left: now the warning is real.
  Json policy = Json::object();
  policy["remaining_minutes"] = 3;
  policy["is_in_allowed_period"] = true;
  policy["is_over_limit"] = false;
  config->accept_policy(policy, platform.clock.utc_now());
  pass();
  EXPECT_TRUE(shown());
  EXPECT_EQ(text(), "剩余 3 分钟");
  EXPECT_EQ(sounds, 1);
  EXPECT_TRUE(ext_shown());
}

TEST_F(OverlayTest, PolicyFromTheCacheIsKnownAtStart) {
  set_remaining(30);
  config->_save_cache();
  config = std::make_unique<AgentConfig>(platform.services, dir.path());
  EXPECT_TRUE(config->policy_known.load());
  TempDir empty;
  EXPECT_FALSE(AgentConfig(platform.services, empty.path()).policy_known.load());
}

// The extension button is packed or not, whether or not the window is on screen: a reset while
// the window is withdrawn must take it out, or it shows above five minutes.
TEST_F(OverlayTest, ExtensionButtonResetWhileHiddenStaysHidden) {
  set_remaining(3);
  create();
  ASSERT_TRUE(ext_shown());
  tk().call({".extend", "invoke"});
  set_remaining(30);
  pass();
  ASSERT_FALSE(shown());
  ASSERT_TRUE(timers.fire(kExtensionWait));
  settle();
  EXPECT_EQ(tk().call({"winfo", "manager", ".extend"}), "");
  // Back on screen above five minutes (over the limit): no button, not even for a second.
  set_flags(true, true);
  pass();
  ASSERT_TRUE(shown());
  EXPECT_EQ(tk().call({"winfo", "manager", ".extend"}), "");
  EXPECT_FALSE(ext_shown());
}

// A pause that ends elsewhere (the budget of a new service day) shows as ended on the button.
TEST_F(OverlayTest, PauseEndedElsewhereRestoresTheButton) {
  set_remaining(3);
  create();
  tk().call({".pause", "invoke"});
  pass();
  ASSERT_EQ(pause_text(), kPausedText);
  config->paused = false;
  config->pauses_today = 0;
  pass();
  EXPECT_EQ(pause_text(), kPauseText);
  EXPECT_EQ(text(), "剩余 3 分钟");
}

// Something that is not a std::exception, thrown inside a pass, is caught there like any other
// failure: nothing goes through Tcl's C frames, and the passes go on.
TEST_F(OverlayTest, ThrowOfANonStandardTypeInAPassIsCaught) {
  OverlayHooks hooks = fake_hooks();
  hooks.after = [this](int milliseconds, std::function<void()> operation) {
    if (milliseconds == kBlink) {
      throw 42;
    }
    timers.add(milliseconds, std::move(operation));
  };
  set_remaining(3);
  create(hooks);
  EXPECT_EQ(log.count("Overlay update error: unknown failure"), 1);
  EXPECT_EQ(timers.count(kPass), 1u);
  set_remaining(30);
  pass();
  EXPECT_FALSE(shown());
}

// The two buttons share the top of the window: neither may lie under the other, and a click at
// the middle of each reaches its own command.
TEST_F(OverlayTest, ExtensionAndPauseButtonsDoNotCoverEachOther) {
  set_remaining(3);
  create();
  ASSERT_TRUE(ext_shown());
  struct Rect {
    int x, y, width, height;
  };
  const auto rect_of = [&](const std::string& widget) {
    return Rect{std::stoi(tk().call({"winfo", "x", widget})),
                std::stoi(tk().call({"winfo", "y", widget})),
                std::stoi(tk().call({"winfo", "width", widget})),
                std::stoi(tk().call({"winfo", "height", widget}))};
  };
  // With either text of the pause button (the extension button is hidden while paused, but a
  // narrower text must not let a wider layout slip through either).
  for (const std::string& pause_text : {kPausedText, kPauseText}) {
    SCOPED_TRACE(pause_text);
    tk().call({".pause", "configure", "-text", pause_text});
    settle();
    const Rect pause = rect_of(".pause");
    const Rect extend = rect_of(".extend");
    const bool apart = pause.x >= extend.x + extend.width || extend.x >= pause.x + pause.width ||
                       pause.y >= extend.y + extend.height || extend.y >= pause.y + pause.height;
    EXPECT_TRUE(apart) << "pause " << pause.x << "," << pause.y << " " << pause.width << "x"
                       << pause.height << "; extension " << extend.x << "," << extend.y << " "
                       << extend.width << "x" << extend.height;
    for (const Rect& inside : {pause, extend}) {
      EXPECT_GE(inside.x, 0);
      EXPECT_LE(inside.x + inside.width, 300);
    }
  }
  testing::keep_window_picture(tk(), ".", "overlay_extension_beside_pause");

  // A click is what Tk's button bindings see: the pointer enters, presses and lets go. It goes
  // to whatever widget lies at that point of the screen.
  const auto click_middle_of = [&](const std::string& widget) {
    const int x = std::stoi(tk().call({"winfo", "rootx", widget})) +
                  std::stoi(tk().call({"winfo", "width", widget})) / 2;
    const int y = std::stoi(tk().call({"winfo", "rooty", widget})) +
                  std::stoi(tk().call({"winfo", "height", widget})) / 2;
    const std::string target =
        tk().call({"winfo", "containing", std::to_string(x), std::to_string(y)});
    EXPECT_EQ(target, widget) << "the middle of " << widget << " belongs to " << target;
    if (target.empty()) {
      return;
    }
    const std::string local_x =
        std::to_string(x - std::stoi(tk().call({"winfo", "rootx", target})));
    const std::string local_y =
        std::to_string(y - std::stoi(tk().call({"winfo", "rooty", target})));
    for (const char* event : {"<Enter>", "<ButtonPress-1>", "<ButtonRelease-1>"}) {
      tk().call({"event", "generate", target, event, "-x", local_x, "-y", local_y});
    }
    settle();
  };
  const int pauses_before = config->pauses_today.load();
  click_middle_of(".pause");
  EXPECT_TRUE(config->paused.load());
  EXPECT_EQ(config->pauses_today.load(), pauses_before + 1);
  EXPECT_TRUE(requests.empty()) << "the pause click asked for time";
  tk().call({".pause", "invoke"});  // resume, so that the next pass shows the button again
  pass();
  ASSERT_TRUE(ext_shown());
  click_middle_of(".extend");
  EXPECT_EQ(requests, std::vector<std::int64_t>{15});
  EXPECT_FALSE(config->paused.load());
}

// Every look of the overlay, kept as a picture under the build folder; each picture must show
// the text colour of its state (or, with the blink off, must not).
TEST_F(OverlayTest, PicturesOfEveryStateShowItsColour) {
  const std::string button = "#F59E0B";
  // What each picture must show (and not show), also the sign that the screen caught up.
  auto showing = [](const std::vector<std::string>& present,
                    const std::vector<std::string>& absent) {
    return [present, absent](const testing::RgbImage& picture) {
      for (const std::string& color : present) {
        if (!testing::shows_color(picture, color)) {
          return false;
        }
      }
      for (const std::string& color : absent) {
        if (testing::shows_color(picture, color)) {
          return false;
        }
      }
      return true;
    };
  };
  struct Look {
    std::string name;
    std::function<bool(const testing::RgbImage&)> holds;
  };
  std::vector<std::pair<Look, testing::RgbImage>> pictures;
  auto keep = [&](const std::string& name, std::function<bool(const testing::RgbImage&)> holds) {
    pictures.push_back({{name, holds}, testing::keep_window_picture(tk(), ".", name, holds)});
  };

  set_flags(true, true);
  set_remaining(30);
  create();
  keep("overlay_green", showing({kGreen}, {button}));

  // Amber: the pass sets the band colour and the blink's first step turns the text off at once.
  set_flags(false, true);
  set_remaining(4.5);
  pass();
  ASSERT_TRUE(ext_shown());
  ASSERT_EQ(fg(), kOff);
  keep("overlay_amber_blink_off_with_extension", showing({button}, {kAmber}));
  blink_step();
  ASSERT_EQ(fg(), kAmber);
  keep("overlay_amber_blink_on_with_extension", showing({button, kAmber}, {}));

  set_remaining(0.5);
  pass();
  ASSERT_EQ(fg(), kRose);
  keep("overlay_rose", showing({kRose}, {}));

  config->paused = true;
  pass();
  ASSERT_EQ(fg(), kGrey);
  // The paused pass hides the extension button.
  keep("overlay_paused", showing({kGrey}, {button}));

  for (const auto& [look, picture] : pictures) {
    EXPECT_EQ(picture.width, Overlay::WINDOW_WIDTH) << look.name;
    EXPECT_EQ(picture.height, Overlay::WINDOW_HEIGHT) << look.name;
    EXPECT_TRUE(look.holds(picture)) << look.name << " does not show its colours";
  }
}

}  // namespace
}  // namespace halvenor
