// The UI worker and its dialogs against real Tk windows: each test answers the windows through
// their own interpreters, as a person at the screen would, and reads back what they show.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bounded_wait.h"
#include "support/log_capture.h"
#include "support/test_access.h"
#include "support/ui_display.h"
#include "ui/agent_tray.h"
#include "ui/dialog_driver.h"
#include "ui/pictures.h"
#include "ui/tk/tk_interpreter.h"

namespace halvenor {
namespace {

using namespace std::chrono_literals;
using testing::access;
using testing::kWaitLimit;
using testing::MessageBoxView;
using testing::wait_until;

// Texts that would run code, read a variable or break a script if pasted into one.
const std::vector<std::string> kHostileTexts = {"[exit]", "$x", "{",  "}",
                                                "a {b",   "\\", "\"", "[set x 1] $tcl_library"};

// Lets several threads start a call at the same moment. Not std::latch: its wait goes through
// the standard library's atomic wait, which the Windows build runs without futexes, and under
// Wine a waiter was seen never to wake. A mutex and a condition variable wake every build.
class Together {
 public:
  explicit Together(int count) : waiting_for_(count) {}
  void arrive_and_wait() {
    std::unique_lock<std::mutex> guard(lock_);
    if (--waiting_for_ <= 0) {
      all_here_.notify_all();
      return;
    }
    all_here_.wait(guard, [&] { return waiting_for_ <= 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable all_here_;
  int waiting_for_;
};

class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    halvenor::testing::ensure_ui_display();
    make_worker(UiWorker::CONFIRM_WAIT);
  }

  void TearDown() override {
    if (!worker) {
      return;
    }
    // A failed test may leave windows open or callers waiting; close windows until every caller
    // and background thread is done (none of them can then queue another window).
    testing::wait_until([&] {
      if (driver.opened() > driver.closed()) {
        driver.close_open_window();
      }
      return finished_callers == callers.size() && access(*worker).background_threads() == 0;
    });
    testing::join_within(callers, "the test's calling threads");
    testing::finishes_within("the UI worker's end", [&] { worker.reset(); });
  }

  void make_worker(std::chrono::milliseconds confirm_wait) {
    worker = std::make_unique<UiWorker>(confirm_wait);
    access(*worker).set_window_observer(&driver);
  }

  // Runs `call` on a thread of the test, as a tray handler would on its own thread; the future
  // holds its outcome.
  template <typename Call>
  auto start(Call call) -> std::future<decltype(call())> {
    auto task = std::make_shared<std::packaged_task<decltype(call())()>>(std::move(call));
    auto outcome = task->get_future();
    callers.emplace_back([this, task] {
      (*task)();
      ++finished_callers;
    });
    return outcome;
  }

  // _msgbox, which must return without waiting for its box; a call that blocks fails the test.
  void msgbox(const std::string& title, const std::string& message,
              const std::string& kind = "info") {
    auto returned = start([=, this] { worker->_msgbox(title, message, kind); });
    outcome_of(returned);
  }

  template <typename T>
  static T outcome_of(std::future<T>& future) {
    if (future.wait_for(kWaitLimit) != std::future_status::ready) {
      throw std::runtime_error("the call did not return");
    }
    return future.get();
  }

  // The password prompt's widgets in the order they are packed: label, entry, button.
  std::vector<std::string> prompt_widgets() {
    const std::string slaves = driver.call({"pack", "slaves", "."});
    std::vector<std::string> widgets;
    const int count = std::stoi(driver.call({"llength", slaves}));
    for (int i = 0; i < count; ++i) {
      widgets.push_back(driver.call({"lindex", slaves, std::to_string(i)}));
    }
    return widgets;
  }

  // The prompt once its entry holds the keyboard focus (the prompt's own step, 100 ms in).
  std::vector<std::string> wait_for_prompt(int window) {
    EXPECT_TRUE(driver.wait_opened(window));
    const std::vector<std::string> widgets = prompt_widgets();
    EXPECT_EQ(widgets.size(), 3u);
    if (widgets.size() == 3) {
      EXPECT_TRUE(wait_until([&] { return driver.call({"focus"}) == widgets[1]; }))
          << "the entry never got the focus";
    }
    return widgets;
  }

  void type_and_confirm(const std::string& text, int window) {
    const auto widgets = wait_for_prompt(window);
    ASSERT_EQ(widgets.size(), 3u);
    driver.call({widgets[1], "insert", "end", text});
    driver.call({widgets[2], "invoke"});
  }

  testing::LogCapture log;
  testing::WindowDriver driver;
  std::unique_ptr<UiWorker> worker;
  std::vector<std::thread> callers;
  std::atomic<std::size_t> finished_callers{0};
};

TEST_F(Dialogs, ThePasswordPromptLooksAsIntended) {
  auto password = start([&] { return worker->_get_password(); });
  const auto widgets = wait_for_prompt(1);
  ASSERT_EQ(widgets.size(), 3u);

  EXPECT_EQ(driver.call({"wm", "title", "."}), "Halvenor 验证");
  EXPECT_EQ(driver.call({"wm", "resizable", "."}), "0 0");
  EXPECT_EQ(driver.call({"wm", "attributes", ".", "-topmost"}), "1");
  const int sw = std::stoi(driver.call({"winfo", "screenwidth", "."}));
  const int sh = std::stoi(driver.call({"winfo", "screenheight", "."}));
  EXPECT_EQ(driver.call({"wm", "geometry", "."}),
            "340x140+" + std::to_string((sw - 340) / 2) + "+" + std::to_string((sh - 140) / 2));

  const std::string& label = widgets[0];
  EXPECT_EQ(driver.call({"winfo", "class", label}), "TLabel");
  EXPECT_EQ(driver.call({label, "cget", "-text"}), "请输入管理员密码以继续：");
  EXPECT_EQ(driver.call({label, "cget", "-font"}), "Arial 10");
  EXPECT_EQ(driver.call({"dict", "get", driver.call({"pack", "info", label}), "-pady"}), "16 8");

  const std::string& entry = widgets[1];
  EXPECT_EQ(driver.call({"winfo", "class", entry}), "TEntry");
  EXPECT_EQ(driver.call({entry, "cget", "-width"}), "30");
  EXPECT_EQ(driver.call({entry, "cget", "-show"}), "*");
  EXPECT_NE(driver.call({entry, "cget", "-textvariable"}), "");
  EXPECT_EQ(driver.call({"dict", "get", driver.call({"pack", "info", entry}), "-pady"}), "4");

  const std::string& button = widgets[2];
  EXPECT_EQ(driver.call({"winfo", "class", button}), "TButton");
  EXPECT_EQ(driver.call({button, "cget", "-text"}), "确认");
  EXPECT_EQ(driver.call({"dict", "get", driver.call({"pack", "info", button}), "-pady"}), "8");

  driver.call({button, "invoke"});
  EXPECT_EQ(outcome_of(password), std::optional<std::string>(""));
  EXPECT_TRUE(driver.wait_closed(1));
}

enum class Ending { kConfirmButton, kReturnKey, kCloseButton };

struct PromptCase {
  const char* name;
  friend void PrintTo(const PromptCase& test_case, std::ostream* out) { *out << test_case.name; }
  std::string typed;
  Ending ending;
  std::optional<std::string> expected;
};

class PasswordPrompt : public Dialogs, public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PasswordPrompt, GivesWhatWasTypedOrNothingWhenClosed) {
  const PromptCase& test = GetParam();
  auto password = start([&] { return worker->_get_password(); });
  const auto widgets = wait_for_prompt(1);
  ASSERT_EQ(widgets.size(), 3u);
  driver.call({widgets[1], "insert", "end", test.typed});
  // What the entry holds is the text as typed, shown as stars.
  EXPECT_EQ(driver.call({widgets[1], "get"}), test.typed);
  EXPECT_EQ(driver.call({"set", driver.call({widgets[1], "cget", "-textvariable"})}), test.typed);
  EXPECT_EQ(driver.call({widgets[1], "cget", "-show"}), "*");
  switch (test.ending) {
    case Ending::kConfirmButton:
      driver.call({widgets[2], "invoke"});
      break;
    case Ending::kReturnKey:
      // A key goes to the window with the keyboard focus, as it does for a person typing; the
      // focus is made sure of in the same step, since the desktop may have taken it meanwhile.
      driver.on_window([&](tk::Interpreter& tk) {
        tk.call({"focus", "-force", widgets[1]});
        tk.call({"event", "generate", widgets[1], "<Return>"});
      });
      break;
    case Ending::kCloseButton: {
      // What the window manager runs when its close button is pressed.
      const std::string handler = driver.call({"wm", "protocol", ".", "WM_DELETE_WINDOW"});
      ASSERT_NE(handler, "");
      driver.call({handler});
      break;
    }
  }
  EXPECT_EQ(outcome_of(password), test.expected);
  EXPECT_TRUE(driver.wait_closed(1));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, PasswordPrompt,
    ::testing::Values(PromptCase{"EmptyConfirmed", "", Ending::kConfirmButton, ""},
                      PromptCase{"TextConfirmed", "s3cret", Ending::kConfirmButton, "s3cret"},
                      PromptCase{"EmptyByReturn", "", Ending::kReturnKey, ""},
                      PromptCase{"TextByReturn", "密码 123", Ending::kReturnKey, "密码 123"},
                      PromptCase{"TclSyntax", "[exit] $x {", Ending::kConfirmButton, "[exit] $x {"},
                      PromptCase{"ClosedEmpty", "", Ending::kCloseButton, std::nullopt},
                      PromptCase{"ClosedAfterTyping", "s3cret", Ending::kCloseButton,
                                 std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(Dialogs, TwoPromptsAtOnceEachGiveTheirOwnCallerTheirOwnAnswer) {
  Together together(2);
  auto first = start([&] {
    together.arrive_and_wait();
    return worker->_get_password();
  });
  auto second = start([&] {
    together.arrive_and_wait();
    return worker->_get_password();
  });
  // One window at a time: the other caller's item waits in the queue.
  ASSERT_TRUE(driver.wait_opened(1));
  EXPECT_TRUE(wait_until([&] { return access(*worker).queued_items() == 1; }));
  type_and_confirm("answer one", 1);
  ASSERT_TRUE(driver.wait_opened(2));
  type_and_confirm("answer two", 2);

  const std::set<std::optional<std::string>> answers = {outcome_of(first), outcome_of(second)};
  EXPECT_EQ(answers, (std::set<std::optional<std::string>>{"answer one", "answer two"}));
}

TEST_F(Dialogs, ManyCallersAtOnceEachGetTheirOwnItemsValue) {
  constexpr int kCallers = 4;
  constexpr int kItems = 25;
  Together together(kCallers);
  std::vector<std::future<std::vector<int>>> results;
  for (int caller = 0; caller < kCallers; ++caller) {
    results.push_back(start([&, caller] {
      together.arrive_and_wait();
      std::vector<int> got;
      for (int item = 0; item < kItems; ++item) {
        got.push_back(worker->_run_in_tk([caller, item] { return caller * 1000 + item; }));
      }
      return got;
    }));
  }
  for (int caller = 0; caller < kCallers; ++caller) {
    std::vector<int> expected;
    for (int item = 0; item < kItems; ++item) {
      expected.push_back(caller * 1000 + item);
    }
    EXPECT_EQ(outcome_of(results[static_cast<std::size_t>(caller)]), expected);
  }
}

TEST_F(Dialogs, ItemsWaitingBehindAWindowRunInTheOrderTheyCameIn) {
  auto password = start([&] { return worker->_get_password(); });
  const auto widgets = wait_for_prompt(1);
  ASSERT_EQ(widgets.size(), 3u);
  // Written on the worker only; read once every caller has its outcome.
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i) {
    done.push_back(start([&, i] { worker->_run_in_tk([&order, i] { order.push_back(i); }); }));
    ASSERT_TRUE(wait_until([&] { return access(*worker).queued_items() == std::size_t(i) + 1; }));
  }
  driver.call({widgets[2], "invoke"});
  EXPECT_EQ(outcome_of(password), std::optional<std::string>(""));
  for (auto& each : done) {
    outcome_of(each);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// A failure whose identity the caller can check: the object thrown is the one caught.
struct ItemFailure {
  const void* origin;
};

TEST_F(Dialogs, AFailingItemIsRaisedInItsCallerAndTheWorkerServesTheNext) {
  EXPECT_THROW(worker->_run_in_tk([]() -> int { throw std::runtime_error("item broke"); }),
               std::runtime_error);

  static const int marker = 0;
  try {
    worker->_run_in_tk([] { throw ItemFailure{&marker}; });
    ADD_FAILURE() << "the failure did not reach the caller";
  } catch (const ItemFailure& failure) {
    EXPECT_EQ(failure.origin, &marker);
  }

  // A Tk failure on the worker carries Tcl's own text.
  try {
    worker->_run_in_tk([] {
      auto tk = std::move(tk::Interpreter::create()).value();
      tk->call({"no_such_command"});
    });
    ADD_FAILURE() << "the Tk failure did not reach the caller";
  } catch (const tk::TkError& failure) {
    EXPECT_NE(std::string(failure.what()).find("no_such_command"), std::string::npos);
  }

  EXPECT_EQ(worker->_run_in_tk([] { return std::string("still serving"); }), "still serving");
  EXPECT_EQ(access(*worker).workers_started(), 1);
}

TEST_F(Dialogs, AMessageBoxWaitsBehindAnOpenWindow) {
  auto password = start([&] { return worker->_get_password(); });
  const auto widgets = wait_for_prompt(1);
  ASSERT_EQ(widgets.size(), 3u);

  msgbox("更新", "later box");
  // Its item is queued while the prompt's event loop runs; nothing else has opened.
  EXPECT_TRUE(wait_until([&] { return access(*worker).queued_items() == 1; }));
  EXPECT_EQ(driver.opened(), 1);
  EXPECT_FALSE(driver.on_window([](tk::Interpreter& tk) { return testing::find_message_box(tk); })
                   .has_value());

  driver.call({widgets[1], "insert", "end", "first"});
  driver.call({widgets[2], "invoke"});
  // The prompt's caller has its own answer as soon as the prompt closes, with the box still up.
  EXPECT_EQ(outcome_of(password), std::optional<std::string>("first"));
  ASSERT_TRUE(driver.wait_opened(2));
  const MessageBoxView box = driver.wait_for_message_box();
  EXPECT_EQ(box.title, "更新");
  EXPECT_EQ(box.message, "later box");
  driver.press("ok");
  EXPECT_TRUE(driver.wait_closed(2));
}

struct BoxCase {
  const char* name;
  friend void PrintTo(const BoxCase& test_case, std::ostream* out) { *out << test_case.name; }
  std::string kind;
};

class MessageBox : public Dialogs, public ::testing::WithParamInterface<BoxCase> {};

TEST_P(MessageBox, ReturnsAtOnceAndShowsItsTextIconAndOneOkButton) {
  // The call returns while the box waits for its answer: only this thread presses its button.
  msgbox("Halvenor 更新", "已是最新版本", GetParam().kind);
  ASSERT_TRUE(driver.wait_opened(1));
  const MessageBoxView box = driver.wait_for_message_box();
  EXPECT_EQ(box.title, "Halvenor 更新");
  EXPECT_EQ(box.message, "已是最新版本");
  EXPECT_EQ(box.icon, GetParam().kind);
  EXPECT_EQ(box.buttons, std::vector<std::string>{"ok"});
  driver.press("ok");
  EXPECT_TRUE(driver.wait_closed(1));
  // The background thread ends with the box.
  EXPECT_TRUE(wait_until([&] { return access(*worker).background_threads() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, MessageBox,
                         ::testing::Values(BoxCase{"Info", "info"}, BoxCase{"Error", "error"}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(Dialogs, ABoxThatCannotBeShownIsLoggedAndTheWorkerGoesOn) {
  // Tk refuses the icon: the box never comes up, and nobody waits for it to say so.
  msgbox("t", "m", "no-such-kind");
  EXPECT_TRUE(wait_until([&] { return access(*worker).background_threads() == 0; }));
  EXPECT_EQ(driver.opened(), driver.closed());
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[ERROR] Tray: Message box failed: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("no-such-kind"), std::string::npos) << lines[0];
  EXPECT_EQ(worker->_run_in_tk([] { return 7; }), 7);
}

struct QuestionCase {
  const char* name;
  friend void PrintTo(const QuestionCase& test_case, std::ostream* out) { *out << test_case.name; }
  std::string button;
  bool expected;
};

class Question : public Dialogs, public ::testing::WithParamInterface<QuestionCase> {};

TEST_P(Question, GivesTheAnswerPressed) {
  auto answer = start([&] { return worker->_confirm("Halvenor 更新", "现在更新？"); });
  ASSERT_TRUE(driver.wait_opened(1));
  const MessageBoxView box = driver.wait_for_message_box();
  EXPECT_EQ(box.title, "Halvenor 更新");
  EXPECT_EQ(box.message, "现在更新？");
  EXPECT_EQ(box.icon, "question");
  EXPECT_EQ(box.buttons, (std::vector<std::string>{"yes", "no"}));
  driver.press(GetParam().button);
  EXPECT_EQ(outcome_of(answer), GetParam().expected);
  EXPECT_TRUE(driver.wait_closed(1));
}

INSTANTIATE_TEST_SUITE_P(Answers, Question,
                         ::testing::Values(QuestionCase{"Yes", "yes", true},
                                           QuestionCase{"No", "no", false}),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(DialogsWait, TheQuestionWaitsFiveMinutes) {
  EXPECT_EQ(UiWorker::CONFIRM_WAIT, std::chrono::seconds(300));
}

TEST_F(Dialogs, AnUnansweredQuestionGivesFalseAndClosesAndLaterWindowsGoOn) {
  // A worker whose wait is short; nobody answers its question.
  make_worker(50ms);
  auto answer = start([&] { return worker->_confirm("Halvenor 更新", "现在更新？"); });
  EXPECT_FALSE(outcome_of(answer));
  EXPECT_TRUE(log.contains("Confirm dialog not answered within 50 ms; taken as no"));

  // The question comes up and goes by itself; the box asked for next shows.
  ASSERT_TRUE(driver.wait_opened(1));
  EXPECT_TRUE(driver.wait_closed(1)) << "the unanswered question stayed on the screen";
  msgbox("later", "after the question");
  ASSERT_TRUE(driver.wait_opened(2));
  EXPECT_EQ(driver.wait_for_message_box().message, "after the question");
  driver.press("ok");
  EXPECT_TRUE(driver.wait_closed(2));
}

TEST_F(Dialogs, AQuestionWhoseWaitPassedBehindAnotherWindowClosesAsItComesUp) {
  make_worker(50ms);
  auto password = start([&] { return worker->_get_password(); });
  const auto widgets = wait_for_prompt(1);
  ASSERT_EQ(widgets.size(), 3u);
  // The question waits in the queue while the prompt is open, longer than its caller waits.
  auto answer = start([&] { return worker->_confirm("Halvenor 更新", "现在更新？"); });
  EXPECT_FALSE(outcome_of(answer));
  EXPECT_EQ(driver.opened(), 1);

  driver.call({widgets[2], "invoke"});
  EXPECT_EQ(outcome_of(password), std::optional<std::string>(""));
  ASSERT_TRUE(driver.wait_opened(2));
  EXPECT_TRUE(driver.wait_closed(2)) << "the question came up after its caller had given up";
  msgbox("later", "after the question");
  ASSERT_TRUE(driver.wait_opened(3));
  EXPECT_EQ(driver.wait_for_message_box().message, "after the question");
  driver.press("ok");
  EXPECT_TRUE(driver.wait_closed(3));
}

TEST_F(Dialogs, AQuestionThatCannotBeShownIsNoAtOnceAndLogged) {
  // The full wait: the caller must not sit out five minutes for a question that never came up.
  driver.fail_next_window("the window could not open");
  auto answer = start([&] { return worker->_confirm("Halvenor 更新", "现在更新？"); });
  EXPECT_FALSE(outcome_of(answer));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[WARNING] Tray: Confirm dialog failed: the window could not open"});

  msgbox("later", "after the failure");
  ASSERT_TRUE(driver.wait_opened(1));
  EXPECT_EQ(driver.wait_for_message_box().message, "after the failure");
  driver.press("ok");
  EXPECT_TRUE(driver.wait_closed(1));
}

TEST_F(Dialogs, TclSyntaxInTitlesAndMessagesIsShownLiterally) {
  int window = 0;
  for (const std::string& text : kHostileTexts) {
    SCOPED_TRACE(text);
    msgbox(text, text + " message");
    ASSERT_TRUE(driver.wait_opened(++window));
    MessageBoxView box = driver.wait_for_message_box();
    EXPECT_EQ(box.title, text);
    EXPECT_EQ(box.message, text + " message");
    driver.press("ok");
    ASSERT_TRUE(driver.wait_closed(window));

    auto answer = start([&, text] { return worker->_confirm(text, "? " + text); });
    ASSERT_TRUE(driver.wait_opened(++window));
    box = driver.wait_for_message_box();
    EXPECT_EQ(box.title, text);
    EXPECT_EQ(box.message, "? " + text);
    driver.press("yes");
    EXPECT_TRUE(outcome_of(answer));
    ASSERT_TRUE(driver.wait_closed(window));
  }
}

TEST(DialogsWorker, ConcurrentFirstCallsStartOneWorker) {
  halvenor::testing::ensure_ui_display();
  UiWorker worker;
  constexpr int kCallers = 8;
  Together together(kCallers);
  std::vector<std::thread::id> seen(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      together.arrive_and_wait();
      seen[static_cast<std::size_t>(i)] =
          worker._run_in_tk([] { return std::this_thread::get_id(); });
    });
  }
  testing::join_within(callers, "the first callers");
  EXPECT_EQ(access(worker).workers_started(), 1);
  EXPECT_EQ(std::set<std::thread::id>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_NE(seen[0], std::this_thread::get_id());
  EXPECT_EQ(worker._run_in_tk([] { return std::this_thread::get_id(); }), seen[0]);
}

TEST(DialogsWorker, AWorkerNeverUsedStartsNoThread) {
  UiWorker worker;
  EXPECT_EQ(access(worker).workers_started(), 0);
}

// The three dialogs, kept as pictures under the build folder: the prompt by its own window, the
// message boxes by the whole screen (on Windows they are the system's, not Tk's, windows).
TEST_F(Dialogs, PicturesOfEveryDialogAreKept) {
  auto password = start([&] { return worker->_get_password(); });
  const auto widgets = wait_for_prompt(1);
  ASSERT_EQ(widgets.size(), 3u);
  driver.call({widgets[1], "insert", "end", "secret"});
  const testing::RgbImage prompt = driver.on_window([](tk::Interpreter& tk) {
    return testing::keep_window_picture(tk, ".", "dialog_password_prompt");
  });
  EXPECT_EQ(prompt.width, 340);
  EXPECT_EQ(prompt.height, 140);
  driver.call({widgets[2], "invoke"});
  EXPECT_EQ(outcome_of(password), std::optional<std::string>("secret"));

  msgbox("Halvenor", "已是最新版本");
  ASSERT_TRUE(driver.wait_opened(2));
  driver.wait_for_message_box();
  const testing::RgbImage box = driver.on_window(
      [](tk::Interpreter& tk) { return testing::keep_screen_picture(tk, "dialog_message_box"); });
  EXPECT_GT(box.width, 0);
  driver.press("ok");

  auto answer = start([&] { return worker->_confirm("Halvenor 更新", "现在更新？"); });
  ASSERT_TRUE(driver.wait_opened(3));
  driver.wait_for_message_box();
  const testing::RgbImage question = driver.on_window(
      [](tk::Interpreter& tk) { return testing::keep_screen_picture(tk, "dialog_question"); });
  EXPECT_GT(question.width, 0);
  driver.press("no");
  EXPECT_FALSE(outcome_of(answer));
  EXPECT_TRUE(driver.wait_closed(3));
}

// The update check's longest texts, in the boxes the child or parent sees them in: every line
// whole, read back and kept as pictures.
TEST_F(Dialogs, TheUpdateChecksLongestTextsShowWhole) {
  const std::string drive_letter =
      "更新源路径为盘符（如 Y:\\...），在当前会话不可见。\n\n"
      "请在管理员设置中改用 UNC 路径（如 \\\\nas\\tools\\halvenor）\n"
      "并填写 NAS 账号/密码后保存。";
  msgbox("检查更新", drive_letter, "error");
  ASSERT_TRUE(driver.wait_opened(1));
  EXPECT_EQ(driver.wait_for_message_box().message, drive_letter);
  driver.on_window([](tk::Interpreter& tk) {
    return testing::keep_screen_picture(tk, "dialog_update_drive_letter");
  });
  driver.press("ok");

  const std::string question =
      "发现新版本安装包：1.0.2-202608092053\n文件：Halvenor_Setup-1.0.2-dev.20260809.2053.exe"
      "\n\nAgent 将自动备份 → 安装新版本 → 重新启动。\n\n是否继续？";
  auto answer = start([&] { return worker->_confirm("发现新版本", question); });
  ASSERT_TRUE(driver.wait_opened(2));
  EXPECT_EQ(driver.wait_for_message_box().message, question);
  driver.on_window([](tk::Interpreter& tk) {
    return testing::keep_screen_picture(tk, "dialog_update_question");
  });
  driver.press("no");
  EXPECT_FALSE(outcome_of(answer));
  EXPECT_TRUE(driver.wait_closed(2));
}

}  // namespace
}  // namespace halvenor
