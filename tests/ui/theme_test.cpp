// The settings windows' look against real Tk: every style, state map, font and option-database
// entry is read back from the interpreter it was applied to, and a failure on the way is logged
// while the window can still be built.

#include "ui/agent_theme.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/ui_display.h"
#include "ui/tk/tk_interpreter.h"

namespace halvenor {
namespace {

using tk::Words;

// The tests compare whole log lines with this prefix plus the error text, so a change of wording
// or log level in the theme code has to be made here too.
const std::string kPrefix = "[WARNING] Reconfig: Theme apply failed (fallback to default): ";
// What a refused command fails with: text that would run code if it were ever pasted into a
// script, so the log line shows whether it travelled as a value.
const std::string kRefusal = "refused [exit] $x {";

// Each test gets its own fixture and so its own interpreter. Styles, the option database and
// renamed commands belong to an interpreter, so nothing one test applies or intercepts reaches the
// next.
class Theme : public ::testing::Test {
 protected:
  void SetUp() override {
    // The display has to be there before the interpreter is made, because Tk opens it while
    // creating the root window.
    halvenor::testing::ensure_ui_display();
    tk = make_root();
  }

  // Reports a failure with ADD_FAILURE because the ASSERT macros can only be used in functions
  // that return void. The null result lets a test that makes a further root stop with ASSERT_NE.
  static std::unique_ptr<tk::Interpreter> make_root() {
    auto made = tk::Interpreter::create();
    if (!made.ok()) {
      ADD_FAILURE() << made.error();
      return nullptr;
    }
    return std::move(made).value();
  }

  // The elements of a Tcl list, as Tcl splits it.
  std::vector<std::string> elements(const std::string& list) {
    // Tcl does the splitting, so braces group words and are then removed: "{Segoe UI} 10 bold"
    // gives "Segoe UI", "10" and "bold". An empty string has length 0 and gives an empty vector.
    const int count = std::stoi(tk->call({"llength", list}));
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) {
      result.push_back(tk->call({"lindex", list, std::to_string(i)}));
    }
    return result;
  }

  // Every option a style sets itself (not what it inherits).
  std::map<std::string, std::string> own_settings(const std::string& style) {
    // With no option named, configure returns one flat list of alternating options and values.
    // Putting the pairs in a map makes comparisons independent of the order in which Tk lists
    // them.
    const std::vector<std::string> pairs = elements(tk->call({"ttk::style", "configure", style}));
    std::map<std::string, std::string> result;
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
      result[pairs[i]] = pairs[i + 1];
    }
    return result;
  }

  // Gives the value a widget would show, unlike own_settings: a state map is consulted first, then
  // the style's settings, then those of its parents, so "Accent.TButton" falls back to "TButton"
  // and then to ".". An empty state stands for the normal state.
  std::string lookup(const std::string& style, const std::string& option,
                     const std::string& state = "") {
    return tk->call({"ttk::style", "lookup", style, option, state});
  }

  // Moves `command` aside and puts a C++ command in its place that records every call and passes
  // it on, except that a call whose first words are `refused` fails with kRefusal.
  void intercept(const std::string& command, const Words& refused = {},
                 std::vector<Words>* seen = nullptr) {
    // The number keeps the saved names apart when several commands are intercepted. It keeps
    // counting when a test replaces its interpreter, which does no harm because only uniqueness
    // matters.
    const std::string original = "::theme_test_original" + std::to_string(intercepted_++);
    // The original has to move away first, since Tcl refuses to rename a command to a name that is
    // already taken.
    tk->call({"rename", command, original});
    const std::string stand_in =
        tk->add_command([this, original, refused, seen](const Words& words) {
          // Recording comes before the refusal check, so a refused call is listed as well.
          if (seen != nullptr) {
            seen->push_back(words);
          }
          // Words are compared whole and from the front: {"configure", "Card.TLabel"} refuses any
          // configure of that style but lets "Card.TLabelframe" through. The size check keeps
          // std::equal from reading past a shorter call, and the empty check is needed because an
          // empty prefix would match every call.
          if (!refused.empty() && words.size() >= refused.size() &&
              std::equal(refused.begin(), refused.end(), words.begin())) {
            throw std::runtime_error(kRefusal);
          }
          // `words` starts after the command's own name, so the saved name is put in front.
          // Passing a word list keeps each argument in one piece, even one with spaces or
          // brackets.
          Words forward = {original};
          forward.insert(forward.end(), words.begin(), words.end());
          return tk->call(forward);
        });
    tk->call({"rename", stand_in, command});
  }

  // Shares its name with the namespace. `tk::Interpreter` still resolves, because lookup of a name
  // before `::` ignores variables.
  std::unique_ptr<tk::Interpreter> tk;
  int intercepted_ = 0;
};

// The styles this look creates, with everything each one sets; whatever else they show they
// inherit from the root style or the theme.
struct OwnStyle {
  std::string style;
  std::map<std::string, std::string> settings;
};

// These maps are compared for equality, so an option added to or dropped from one of these styles
// in the theme code fails until it is changed here. A missing option is a statement too:
// Secondary.TButton has no -font because it takes the root style's. Values are written as Tcl
// returns them, with braces around a family name that contains a space.
const std::vector<OwnStyle> kOwnStyles = {
    {"Brand.TFrame", {{"-background", "#4F46E5"}}},
    {"Brand.TLabel",
     {{"-background", "#4F46E5"}, {"-foreground", "#FFFFFF"}, {"-font", "{Segoe UI} 13 bold"}}},
    {"Title.TLabel",
     {{"-background", "#F8FAFC"}, {"-foreground", "#1F2937"}, {"-font", "{Segoe UI} 12 bold"}}},
    {"Hint.TLabel",
     {{"-background", "#F8FAFC"}, {"-foreground", "#4F46E5"}, {"-font", "{Segoe UI} 8"}}},
    {"Card.TLabelframe",
     {{"-background", "#FFFFFF"},
      {"-bordercolor", "#E5E7EB"},
      {"-relief", "solid"},
      {"-borderwidth", "1"}}},
    {"Card.TLabelframe.Label",
     {{"-background", "#FFFFFF"}, {"-foreground", "#4F46E5"}, {"-font", "{Segoe UI} 10 bold"}}},
    {"Card.TLabel",
     {{"-background", "#FFFFFF"}, {"-foreground", "#1F2937"}, {"-font", "{Segoe UI} 10"}}},
    {"Accent.TButton",
     {{"-background", "#4F46E5"},
      {"-foreground", "#FFFFFF"},
      {"-font", "{Segoe UI} 10 bold"},
      {"-borderwidth", "0"},
      {"-padding", "16 6"}}},
    {"Secondary.TButton",
     {{"-background", "#FFFFFF"},
      {"-foreground", "#1F2937"},
      {"-borderwidth", "1"},
      {"-padding", "16 6"}}},
    {"Danger.TButton",
     {{"-background", "#FFFFFF"},
      {"-foreground", "#DC2626"},
      {"-borderwidth", "1"},
      {"-padding", "16 6"}}},
    {"Muted.TLabel",
     {{"-background", "#FFFFFF"}, {"-foreground", "#6B7280"}, {"-font", "{Segoe UI} 9"}}},
};

// Styles the theme already has: only what this look sets on them is checked.
const std::vector<OwnStyle> kThemeStyles = {
    {".", {{"-background", "#F8FAFC"}, {"-foreground", "#1F2937"}, {"-font", "{Segoe UI} 10"}}},
    {"TEntry",
     {{"-foreground", "#1F2937"},
      {"-fieldbackground", "#FFFFFF"},
      {"-bordercolor", "#E5E7EB"},
      {"-lightcolor", "#E5E7EB"},
      {"-darkcolor", "#E5E7EB"}}},
    {"TSpinbox",
     {{"-foreground", "#1F2937"},
      {"-fieldbackground", "#FFFFFF"},
      {"-bordercolor", "#E5E7EB"},
      {"-lightcolor", "#E5E7EB"},
      {"-darkcolor", "#E5E7EB"}}},
};

TEST_F(Theme, ClamIsChosenWhenTheToolkitHasItAndTheRootTakesTheWindowBackground) {
  // Read before the look is applied, since this is the theme that must still be in force if the
  // toolkit has no clam.
  const std::string before = tk->call({"ttk::style", "theme", "use"});
  const std::vector<std::string> names = elements(tk->call({"ttk::style", "theme", "names"}));
  const bool has_clam = std::find(names.begin(), names.end(), "clam") != names.end();

  agent_theme::apply_theme(*tk);

  EXPECT_EQ(tk->call({"ttk::style", "theme", "use"}), has_clam ? "clam" : before);
  // The root is a classic Tk window that ttk styles do not reach, so its background has to be set
  // on the widget itself.
  EXPECT_EQ(tk->option(".", "-background"), "#F8FAFC");
}

TEST_F(Theme, EveryStyleSetsExactlyItsOwnSettings) {
  agent_theme::apply_theme(*tk);
  for (const OwnStyle& expected : kOwnStyles) {
    SCOPED_TRACE(expected.style);
    EXPECT_EQ(own_settings(expected.style), expected.settings);
  }
  for (const OwnStyle& expected : kThemeStyles) {
    SCOPED_TRACE(expected.style);
    const std::map<std::string, std::string> settings = own_settings(expected.style);
    for (const auto& [option, value] : expected.settings) {
      SCOPED_TRACE(option);
      // Naming the option makes configure return only what this style sets, so a value inherited
      // from the root style would read as empty and fail here.
      EXPECT_EQ(tk->call({"ttk::style", "configure", expected.style, option}), value);
      EXPECT_EQ(settings.count(option), 1u);
    }
  }
}

TEST_F(Theme, ButtonsChangeOnlyTheirBackgroundWithState) {
  agent_theme::apply_theme(*tk);
  struct Mapped {
    std::string style;
    // States and colours alternate, in the order Tk tries them; the first state that matches
    // decides.
    std::vector<std::string> background_map;
  };
  const std::vector<Mapped> kMaps = {
      {"Accent.TButton", {"active", "#4338CA", "pressed", "#4338CA"}},
      {"Secondary.TButton", {"active", "#F3F4F6"}},
      {"Danger.TButton", {"active", "#FEF2F2"}},
  };
  for (const Mapped& expected : kMaps) {
    SCOPED_TRACE(expected.style);
    // Only the background is mapped on the style itself.
    const std::vector<std::string> whole =
        elements(tk->call({"ttk::style", "map", expected.style}));
    // An assertion rather than an expectation, because the next lines index both elements. Two
    // elements mean one option with its map, so a second mapped option would make it four.
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(whole[0], "-background");
    EXPECT_EQ(elements(whole[1]), expected.background_map);
    EXPECT_EQ(tk->call({"ttk::style", "map", expected.style, "-foreground"}), "");
  }

  struct Seen {
    std::string style;
    std::string state;
    std::string background;
    std::string foreground;
  };
  const std::vector<Seen> kSeen = {
      {"Accent.TButton", "", "#4F46E5", "#FFFFFF"},
      {"Accent.TButton", "active", "#4338CA", "#FFFFFF"},
      {"Accent.TButton", "pressed", "#4338CA", "#FFFFFF"},
      {"Accent.TButton", "active pressed", "#4338CA", "#FFFFFF"},
      {"Secondary.TButton", "", "#FFFFFF", "#1F2937"},
      {"Secondary.TButton", "active", "#F3F4F6", "#1F2937"},
      {"Danger.TButton", "", "#FFFFFF", "#DC2626"},
      {"Danger.TButton", "active", "#FEF2F2", "#DC2626"},
  };
  for (const Seen& expected : kSeen) {
    SCOPED_TRACE(expected.style + " [" + expected.state + "]");
    // This covers what the map check above cannot: the colour that results once maps and settings
    // inherited from the theme are taken into account.
    EXPECT_EQ(lookup(expected.style, "-background", expected.state), expected.background);
    EXPECT_EQ(lookup(expected.style, "-foreground", expected.state), expected.foreground);
  }
  EXPECT_EQ(lookup("Accent.TButton", "-borderwidth"), "0");
  EXPECT_EQ(lookup("Secondary.TButton", "-borderwidth"), "1");
  EXPECT_EQ(lookup("Danger.TButton", "-borderwidth"), "1");
}

TEST_F(Theme, FontsResolveToTheirSizeAndWeight) {
  agent_theme::apply_theme(*tk);
  struct Expected {
    std::string style;
    std::string font;  // as the style gives it, set there or inherited from the root style
    // A positive size in a Tk font description is in points; a negative one would be in pixels.
    int points;
    std::string weight;
  };
  const std::vector<Expected> kFonts = {
      {".", "{Segoe UI} 10", 10, "normal"},
      {"Brand.TLabel", "{Segoe UI} 13 bold", 13, "bold"},
      {"Title.TLabel", "{Segoe UI} 12 bold", 12, "bold"},
      {"Hint.TLabel", "{Segoe UI} 8", 8, "normal"},
      {"Card.TLabelframe.Label", "{Segoe UI} 10 bold", 10, "bold"},
      {"Card.TLabel", "{Segoe UI} 10", 10, "normal"},
      {"Accent.TButton", "{Segoe UI} 10 bold", 10, "bold"},
      {"Secondary.TButton", "{Segoe UI} 10", 10, "normal"},
      {"Danger.TButton", "{Segoe UI} 10", 10, "normal"},
      {"Muted.TLabel", "{Segoe UI} 9", 9, "normal"},
      {"TEntry", "{Segoe UI} 10", 10, "normal"},
  };
  for (const Expected& expected : kFonts) {
    SCOPED_TRACE(expected.style);
    // Looked up rather than read from the style, because TEntry, Secondary.TButton and
    // Danger.TButton set no font and must end up with the root style's.
    const std::string font = lookup(expected.style, "-font");
    EXPECT_EQ(font, expected.font);
    // Without its braces the family would split and the first element would be "Segoe". at()
    // throws on an empty list, so a style without a font fails the test cleanly.
    EXPECT_EQ(elements(font).at(0), "Segoe UI");
    // Only size and weight are asked of the resolved font. Its family depends on the machine,
    // because Tk substitutes another font where Segoe UI is not installed.
    EXPECT_EQ(tk->call({"font", "actual", font, "-size"}), std::to_string(expected.points));
    EXPECT_EQ(tk->call({"font", "actual", font, "-weight"}), expected.weight);
  }
}

// One option-database entry, read back through a widget of a class it matches.
struct ClassicEntry {
  // In a pattern a capitalised part such as "Entry" matches a class and a lower-case one such as
  // "background" matches a name. The leading "*" lets it match at any depth below the root.
  std::string pattern;
  std::string value;
  std::string widget_class;  // the Tk command that makes the widget
  std::string name;          // option name and class as the database is asked
  // This is the class Tk itself declares for the option, which can be the opposite of what the
  // name suggests: selectForeground has the class Background.
  std::string option_class;
  std::string cget;  // the widget option it lands in, "" when the widget has none
};

// The order matters. Among matching entries of equal priority Tk takes the one added last, not the
// most specific, so "*background" has to come before "*Entry.background" or entries would lose
// their white. The order test below compares by index and holds the theme code to this sequence.
const std::vector<ClassicEntry> kClassicEntries = {
    {"*background", "#F8FAFC", "label", "background", "Background", "-background"},
    {"*foreground", "#1F2937", "label", "foreground", "Foreground", "-foreground"},
    {"*Font", "{Segoe UI} 10", "label", "font", "Font", "-font"},
    {"*Entry.background", "#FFFFFF", "entry", "background", "Background", "-background"},
    {"*Entry.foreground", "#1F2937", "entry", "foreground", "Foreground", "-foreground"},
    {"*Entry.insertBackground", "#4F46E5", "entry", "insertBackground", "Foreground",
     "-insertbackground"},
    {"*Entry.selectBackground", "#C7D2FE", "entry", "selectBackground", "Foreground",
     "-selectbackground"},
    {"*Entry.selectForeground", "#1F2937", "entry", "selectForeground", "Background",
     "-selectforeground"},
    {"*Entry.highlightThickness", "1", "entry", "highlightThickness", "HighlightThickness",
     "-highlightthickness"},
    {"*Entry.highlightBackground", "#E5E7EB", "entry", "highlightBackground", "HighlightBackground",
     "-highlightbackground"},
    {"*Entry.highlightColor", "#4F46E5", "entry", "highlightColor", "HighlightColor",
     "-highlightcolor"},
    {"*Entry.relief", "flat", "entry", "relief", "Relief", "-relief"},
    {"*Spinbox.background", "#FFFFFF", "spinbox", "background", "Background", "-background"},
    {"*Spinbox.foreground", "#1F2937", "spinbox", "foreground", "Foreground", "-foreground"},
    {"*Spinbox.insertBackground", "#4F46E5", "spinbox", "insertBackground", "Foreground",
     "-insertbackground"},
    {"*Spinbox.selectBackground", "#C7D2FE", "spinbox", "selectBackground", "Foreground",
     "-selectbackground"},
    {"*Spinbox.selectForeground", "#1F2937", "spinbox", "selectForeground", "Background",
     "-selectforeground"},
    {"*Spinbox.highlightThickness", "1", "spinbox", "highlightThickness", "HighlightThickness",
     "-highlightthickness"},
    {"*Spinbox.highlightBackground", "#E5E7EB", "spinbox", "highlightBackground",
     "HighlightBackground", "-highlightbackground"},
    {"*Spinbox.highlightColor", "#4F46E5", "spinbox", "highlightColor", "HighlightColor",
     "-highlightcolor"},
    {"*Spinbox.relief", "flat", "spinbox", "relief", "Relief", "-relief"},
    {"*Spinbox.buttonBackground", "#FFFFFF", "spinbox", "buttonBackground", "Background",
     "-buttonbackground"},
    // The classic spinbox has no options of these names: the entries are only in the database.
    {"*Spinbox.buttonForeground", "#1F2937", "spinbox", "buttonForeground", "Foreground", ""},
    {"*Spinbox.arrowColor", "#6B7280", "spinbox", "arrowColor", "Foreground", ""},
    {"*Button.background", "#FFFFFF", "button", "background", "Background", "-background"},
    {"*Button.foreground", "#1F2937", "button", "foreground", "Foreground", "-foreground"},
    {"*Button.activeBackground", "#F3F4F6", "button", "activeBackground", "Foreground",
     "-activebackground"},
    {"*Button.activeForeground", "#1F2937", "button", "activeForeground", "Background",
     "-activeforeground"},
    {"*Button.highlightThickness", "1", "button", "highlightThickness", "HighlightThickness",
     "-highlightthickness"},
    {"*Button.highlightBackground", "#E5E7EB", "button", "highlightBackground",
     "HighlightBackground", "-highlightbackground"},
    {"*Button.highlightColor", "#E5E7EB", "button", "highlightColor", "HighlightColor",
     "-highlightcolor"},
    {"*Button.relief", "flat", "button", "relief", "Relief", "-relief"},
};

TEST_F(Theme, ClassicWidgetsTakeTheDatabaseEntries) {
  agent_theme::apply_classic_colors(*tk);
  int made = 0;
  for (const ClassicEntry& expected : kClassicEntries) {
    SCOPED_TRACE(expected.pattern);
    // Tk reads the database when a widget is created, so each entry gets a new widget, made after
    // the colours are applied. The counter keeps the path names unique.
    const std::string widget = ".w" + std::to_string(made++);
    tk->call({expected.widget_class, widget});
    // Asks the database directly, which also covers the two entries that no widget option takes
    // up.
    EXPECT_EQ(tk->call({"option", "get", widget, expected.name, expected.option_class}),
              expected.value);
    if (!expected.cget.empty()) {
      EXPECT_EQ(tk->option(widget, expected.cget), expected.value);
    }
  }
}

TEST_F(Theme, FieldsAreWhiteWhileLabelsAndFramesKeepTheWindowBackground) {
  agent_theme::apply_window_theme(*tk);
  const std::vector<std::pair<std::string, std::string>> kBackgrounds = {
      {"entry", "#FFFFFF"}, {"spinbox", "#FFFFFF"}, {"button", "#FFFFFF"},
      {"label", "#F8FAFC"}, {"frame", "#F8FAFC"},
  };
  for (const auto& [kind, background] : kBackgrounds) {
    SCOPED_TRACE(kind);
    // No entry in the table is specific to labels or frames, so those two show the general
    // "*background" value, while the other three are overridden by their own class.
    tk->call({kind, ".in_" + kind});
    EXPECT_EQ(tk->option(".in_" + kind, "-background"), background);
  }
  // Classic fields ring their focus in the accent colour, classic buttons in the border grey.
  EXPECT_EQ(tk->option(".in_entry", "-highlightcolor"), "#4F46E5");
  EXPECT_EQ(tk->option(".in_button", "-highlightcolor"), "#E5E7EB");
}

TEST_F(Theme, EntriesAreAddedInOrderAtTheDefaultPriority) {
  std::vector<Words> seen;
  intercept("::option", {}, &seen);
  agent_theme::apply_classic_colors(*tk);

  // Stops the test on a different count, because the loop uses the same index for both lists.
  ASSERT_EQ(seen.size(), kClassicEntries.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(kClassicEntries[i].pattern);
    // No fourth word: the database's default priority.
    EXPECT_EQ(seen[i], (Words{"add", kClassicEntries[i].pattern, kClassicEntries[i].value}));
  }

  // The default priority is above a user default and level with an interactive entry.
  tk->call({"option", "add", "*background", "red", "userDefault"});
  tk->call({"label", ".after_user_default"});
  EXPECT_EQ(tk->option(".after_user_default", "-background"), "#F8FAFC");
  // Interactive is 80 as well, so here the later entry wins.
  tk->call({"option", "add", "*background", "red", "interactive"});
  tk->call({"label", ".after_interactive"});
  EXPECT_EQ(tk->option(".after_interactive", "-background"), "red");
}

TEST_F(Theme, WithoutClamTheStylesGoOntoTheThemeInForce) {
  const std::string before = tk->call({"ttk::style", "theme", "use"});
  // If clam were already in force, refusing it would change nothing and the test would prove
  // nothing.
  ASSERT_NE(before, "clam");
  // Only the switch to clam is refused. Reading the theme in use with "theme use" has fewer words
  // and passes, as do the configure and map calls that follow.
  intercept("::ttk::style", {"theme", "use", "clam"});
  halvenor::testing::LogCapture log;

  agent_theme::apply_window_theme(*tk);

  EXPECT_EQ(tk->call({"ttk::style", "theme", "use"}), before);
  // A toolkit without clam is an expected case, so nothing may be logged. The message after << is
  // evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  for (const OwnStyle& expected : kOwnStyles) {
    SCOPED_TRACE(expected.style);
    EXPECT_EQ(own_settings(expected.style), expected.settings);
  }
  EXPECT_EQ(lookup(".", "-font"), "{Segoe UI} 10");
  EXPECT_EQ(lookup("Accent.TButton", "-background", "active"), "#4338CA");
  // The classic colours come after it all the same.
  tk->call({"entry", ".field"});
  EXPECT_EQ(tk->option(".field", "-background"), "#FFFFFF");
}

// A call that fails half-way through: what came before it stays, what comes after is not done.
struct Refusal {
  std::string name;
  // Fully qualified, as intercept renames it; "::." is the command of the root window itself.
  std::string command;
  Words refused;
  // Must name a style whose background is white, because the check compares with #FFFFFF; "" when
  // the failure comes before any style.
  std::string style_set_before;   // its -background is set
  std::string style_not_reached;  // "" when every style was set
  bool classic_colors_added_before;
};

TEST_F(Theme, AFailureIsLoggedAndTheWindowCanStillBeBuilt) {
  // The rows follow the order in which the look is applied: root background, styles, state maps,
  // then the option database. Moving a step in the theme code can change which styles a row may
  // name as set or not reached.
  const std::vector<Refusal> kRefusals = {
      {"a style",
       "::ttk::style",
       {"configure", "Card.TLabel"},
       "Card.TLabelframe.Label",
       "Accent.TButton",
       false},
      {"a state map", "::ttk::style", {"map", "Danger.TButton"}, "Muted.TLabel", "", false},
      {"the root background", "::.", {"configure"}, "", "Brand.TFrame", false},
      {"an option entry", "::option", {"add", "*Spinbox.background"}, "Muted.TLabel", "", true},
  };
  for (const Refusal& refusal : kRefusals) {
    SCOPED_TRACE(refusal.name);
    tk = make_root();
    ASSERT_NE(tk, nullptr);
    intercept(refusal.command, refusal.refused);
    halvenor::testing::LogCapture log;

    agent_theme::apply_window_theme(*tk);

    // Exactly one line is expected, with the brackets, dollar sign and open brace of the refusal
    // unchanged.
    EXPECT_EQ(log.lines(), std::vector<std::string>{kPrefix + kRefusal});
    if (!refusal.style_set_before.empty()) {
      EXPECT_EQ(tk->call({"ttk::style", "configure", refusal.style_set_before, "-background"}),
                "#FFFFFF");
    }
    if (!refusal.style_not_reached.empty()) {
      // Read with configure, since a lookup would return the root style's background even for a
      // style that was never set.
      EXPECT_EQ(tk->call({"ttk::style", "configure", refusal.style_not_reached, "-background"}),
                "");
    }
    // The window can still be built.
    tk->call({"entry", ".field"});
    tk->call({"button", ".button"});
    // The refused entry, "*Spinbox.background", comes after the Entry patterns and before the
    // Button ones. The field is therefore already flat, while the button keeps Tk's raised relief
    // and gets only the general #F8FAFC.
    if (refusal.classic_colors_added_before) {
      EXPECT_EQ(tk->option(".field", "-relief"), "flat");
      EXPECT_EQ(tk->option(".button", "-relief"), "raised");
      EXPECT_EQ(tk->option(".button", "-background"), "#F8FAFC");
    } else {
      // The classic colours follow the styles, so a failure there leaves the database without any
      // of them, and `option get` answers with an empty string.
      EXPECT_EQ(tk->call({"option", "get", ".field", "background", "Background"}), "");
      EXPECT_NE(tk->option(".field", "-relief"), "flat");
    }
  }
}

TEST_F(Theme, ADestroyedRootIsLoggedWithTclsText) {
  // Destroying the root ends the Tk application but leaves the Tcl interpreter alive, so calls
  // fail with an error instead of the object being gone.
  tk->call({"destroy", "."});
  halvenor::testing::LogCapture log;

  agent_theme::apply_window_theme(*tk);

  // Repeating the root background call fetches Tcl's own wording instead of fixing it in the test.
  // The comparison relies on this being the call whose failure the theme code logs. try_call
  // returns the error as a result.
  const auto again = tk->try_call({".", "configure", "-background", "#F8FAFC"});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(log.lines(), std::vector<std::string>{kPrefix + again.error()});
}

TEST_F(Theme, EachWindowGetsTheWholeLookOnItsOwnRoot) {
  agent_theme::apply_window_theme(*tk);
  // The first root is gone before the second is made, as when one settings window is closed and
  // another opened later.
  tk.reset();

  tk = make_root();
  ASSERT_NE(tk, nullptr);
  // Nothing of the first window's look is there before the second applies its own.
  EXPECT_EQ(tk->call({"ttk::style", "configure", "Accent.TButton", "-background"}), "");
  tk->call({"entry", ".before"});
  EXPECT_NE(tk->option(".before", "-background"), "#FFFFFF");

  agent_theme::apply_window_theme(*tk);
  for (const OwnStyle& expected : kOwnStyles) {
    SCOPED_TRACE(expected.style);
    EXPECT_EQ(own_settings(expected.style), expected.settings);
  }
  // A second entry is needed because the first was created before the colours were in the database
  // and does not pick them up afterwards.
  tk->call({"entry", ".after"});
  EXPECT_EQ(tk->option(".after", "-background"), "#FFFFFF");
  EXPECT_EQ(tk->option(".", "-background"), "#F8FAFC");
}

}  // namespace
}  // namespace halvenor
