// The Tk binding against real Tcl/Tk: words reach Tcl literally, C++ commands and timers run on
// the interpreter's thread and go with it, failures carry Tcl's text.

#include "ui/tk/tk_interpreter.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ui_display.h"

namespace halvenor::tk {
namespace {

// Drives one real interpreter per test through its public calls and checks what Tcl gives back.
// Setup creates the interpreter on the test's own thread; a test then registers callbacks as
// commands, bindings or timers and triggers them with a Tcl call or by turning the event loop.
// Timers run only when a test turns that loop. Callbacks record into locals of the test body,
// which die before the fixture does, so none may run during teardown. The thread test at the end
// does without the fixture, because each of its threads creates its own interpreters.
class TkBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    halvenor::testing::ensure_ui_display();
    auto made = Interpreter::create();
    // A fatal failure here makes GoogleTest skip the test body, so the bodies can use tk without a
    // null check.
    ASSERT_TRUE(made.ok()) << made.error();
    tk = std::move(made).value();
  }
  std::unique_ptr<Interpreter> tk;
};

// Texts that would run code, read a variable or break the script if pasted into one.
const std::vector<std::string> kHostileTexts = {
    "[exit]", "$x",        "{",         "}",           "\"",
    "\\",     "a; exit 3", "[set x 1]", "剩余 5 分钟", "{[exit]} $tcl_library"};

TEST_F(TkBinding, WordsReachTclLiterallyAndRunNothing) {
  tk->call({"label", ".text"});
  for (const std::string& text : kHostileTexts) {
    SCOPED_TRACE(text);
    tk->configure(".text", {"-text", text});
    EXPECT_EQ(tk->option(".text", "-text"), text);
    tk->call({"wm", "title", ".", text});
    EXPECT_EQ(tk->call({"wm", "title", "."}), text);
  }
  // Nothing set a variable on the way.
  EXPECT_FALSE(tk->try_call({"set", "x"}).ok());
}

TEST_F(TkBinding, FailuresCarryTclsText) {
  auto unknown = tk->try_call({"no_such_command", "a"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("no_such_command"), std::string::npos) << unknown.error();

  tk->call({"label", ".l"});
  try {
    tk->configure(".l", {"-no-such-option", "1"});
    FAIL() << "an unknown option was accepted";
  } catch (const TkError& e) {
    EXPECT_NE(std::string(e.what()).find("-no-such-option"), std::string::npos) << e.what();
  }
}

TEST_F(TkBinding, CommandsGetTheirArgumentsAndGiveResultsAndErrors) {
  std::vector<std::string> seen;
  // The arguments exclude the command's own name: the call below passes four words and the
  // callback sees three, hence "got 3".
  const std::string echo = tk->add_command([&](const Words& arguments) {
    seen = arguments;
    return "got " + std::to_string(arguments.size());
  });
  EXPECT_EQ(tk->call({echo, "[exit]", "$x", "{"}), "got 3");
  EXPECT_EQ(seen, (std::vector<std::string>{"[exit]", "$x", "{"}));

  const std::string failing =
      tk->add_command([](const Words&) -> std::string { throw std::runtime_error("no way"); });
  auto result = tk->try_call({failing});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "no way");
}

TEST_F(TkBinding, ButtonCommandRunsTheCallback) {
  int presses = 0;
  const std::string command = tk->add_command([&](const Words&) {
    ++presses;
    return std::string();
  });
  tk->call({"button", ".b", "-command", command});
  tk->call({".b", "invoke"});
  tk->call({".b", "invoke"});
  EXPECT_EQ(presses, 2);
}

TEST_F(TkBinding, BindingsReceiveTheEventFields) {
  std::vector<std::string> fields;
  tk->call({"label", ".l", "-text", "x"});
  tk->call({"pack", ".l"});
  // Tk replaces %x and %y with the event's coordinates before the callback gets them as words, so
  // -x 7 -y 9 arrives as "7" and "9".
  tk->bind(".l", "<Button-1>",
           [&](const Words& arguments) {
             fields = arguments;
             return std::string();
           },
           {"%x", "%y"});
  tk->call({"update"});
  // By default event generate handles the event before it returns, so fields can be checked
  // without turning the loop.
  tk->call({"event", "generate", ".l", "<Button-1>", "-x", "7", "-y", "9"});
  EXPECT_EQ(fields, (std::vector<std::string>{"7", "9"}));
}

TEST_F(TkBinding, TimersRunInOrderOnTheEventLoopAndCanBeCancelled) {
  std::vector<int> order;
  tk->after(0, [&] { order.push_back(1); });
  const int cancelled = tk->after(0, [&] { order.push_back(2); });
  tk->after(0, [&] {
    order.push_back(3);
    tk->after(0, [&] { order.push_back(4); });
  });
  tk->cancel_after(cancelled);
  EXPECT_TRUE(order.empty()) << "a timer ran before the event loop did";
  // With 2 cancelled, the third entry is the nested timer's 4. Had 2 survived, the loop would stop
  // at 1, 2, 3 and the comparison below would fail.
  while (order.size() < 3) {
    tk->process_one_event();
  }
  tk->process_pending_events();
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
}

// Tcl's C frames lie between a timer and the event loop: whatever a timer throws, a
// std::exception or not, is caught before them.
TEST_F(TkBinding, AFailingTimerIsLoggedAndTheLoopGoesOn) {
  // The error field is the text expected from last_background_error; it differs between the cases,
  // so a value left over from the first cannot satisfy the second.
  struct Case {
    const char* name;
    std::function<void()> failing;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"std::exception", [] { throw std::runtime_error("timer broke"); }, "timer broke"},
      {"an int", [] { throw 42; }, "unknown C++ exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool later = false;
    tk->after(0, c.failing);
    // Queued behind the failing timer, so once later is true the failure has already been handled
    // and the loop has outlived it.
    tk->after(0, [&] { later = true; });
    while (!later) {
      tk->process_one_event();
    }
    EXPECT_EQ(tk->last_background_error(), c.error);
  }
}

TEST_F(TkBinding, ACommandThatThrowsANonStandardTypeFailsInTcl) {
  const std::string failing = tk->add_command([](const Words&) -> std::string { throw 7; });
  auto result = tk->try_call({failing});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "unknown C++ exception");
}

TEST_F(TkBinding, AFailingBindingIsLoggedNotShownInADialog) {
  tk->call({"label", ".l"});
  tk->call({"pack", ".l"});
  tk->bind(".l", "<Button-1>",
           [](const Words&) -> std::string { throw std::runtime_error("bad"); });
  tk->call({"update"});
  tk->call({"event", "generate", ".l", "<Button-1>"});
  bool idle = false;
  // Tcl reports background errors from an idle handler. This one is queued after the event, so
  // when it runs the report has been made.
  tk->call({"after", "idle", tk->add_command([&](const Words&) {
              idle = true;
              return std::string();
            })});
  while (!idle) {
    tk->process_one_event();
  }
  EXPECT_EQ(tk->last_background_error(), "bad");
  // Tk's own error window would be a second toplevel.
  EXPECT_EQ(tk->call({"winfo", "children", "."}), ".l");
}

TEST_F(TkBinding, MainLoopEndsWhenTheWindowIsDestroyed) {
  // The window is destroyed from inside the loop that waits for it; the interpreter object
  // outlives it and can still be asked about it.
  tk->after(10, [&] { tk->call({"destroy", "."}); });
  tk->run_until_destroyed();
  EXPECT_FALSE(tk->main_window_exists());
}

TEST_F(TkBinding, PendingTimersGoWithTheInterpreter) {
  bool ran = false;
  tk->after(0, [&] { ran = true; });
  // Destroys the interpreter while its timer is still pending; ran stays in scope, so a late run
  // would show in the final check.
  tk.reset();
  // A fresh interpreter on the same thread runs its own events only.
  auto again = Interpreter::create();
  ASSERT_TRUE(again.ok()) << again.error();
  again.value()->process_pending_events();
  EXPECT_FALSE(ran);
}

TEST(TkBindingThreads, InterpretersLiveOnTheirOwnThreads) {
  halvenor::testing::ensure_ui_display();
  // Sized before the threads start, so the vector never reallocates under them. Each thread writes
  // only its own element, and the main thread reads them after both joins.
  std::vector<std::string> titles(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&titles, i] {
      // Several rounds show that a thread can create an interpreter again after destroying one.
      for (int round = 0; round < 3; ++round) {
        auto made = Interpreter::create();
        if (!made.ok()) {
          // The error text takes the title's place, so a failed creation shows up in the
          // comparison on the main thread.
          titles[i] = made.error();
          return;
        }
        auto tk = std::move(made).value();
        tk->call({"wm", "title", ".", "window " + std::to_string(i)});
        tk->process_pending_events();
        titles[i] = tk->call({"wm", "title", "."});
      }
      // Comes after the rounds, when each round's interpreter has already been destroyed at the
      // end of its scope.
      Interpreter::finish_thread();
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(titles[0], "window 0");
  EXPECT_EQ(titles[1], "window 1");
}

}  // namespace
}  // namespace halvenor::tk
