#include "ui/agent_theme.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "ui/tk/tk_interpreter.h"

namespace halvenor::agent_theme {
namespace {

// White on the accent colour and the field background of themed entries and spinboxes: the same
// value as CARD, but a different role.
constexpr const char* kWhite = "#FFFFFF";
constexpr const char* kHoverGrey = "#F3F4F6";
constexpr const char* kDangerHover = "#FEF2F2";
constexpr const char* kSelection = "#C7D2FE";

const logging::Logger& reconfig_log() {
  static const logging::Logger logger("Reconfig");
  return logger;
}

// A Tcl list made by Tcl itself, so that a family name with a space stays one element.
std::string list_of(tk::Interpreter& root, const tk::Words& elements) {
  tk::Words command = {"list"};
  command.insert(command.end(), elements.begin(), elements.end());
  return root.call(command);
}

void log_failure(const char* error) noexcept {
  try {
    reconfig_log().warning(std::string("Theme apply failed (fallback to default): ") + error);
  } catch (...) {
    // Nothing is left to tell with; the window is built with the toolkit's own look.
  }
}

std::string font(tk::Interpreter& root, int points, bool bold = false) {
  tk::Words description = {FONT, std::to_string(points)};
  if (bold) {
    description.emplace_back("bold");
  }
  return list_of(root, description);
}

void style(tk::Interpreter& root, const char* verb, const char* name, const tk::Words& options) {
  tk::Words command = {"ttk::style", verb, name};
  command.insert(command.end(), options.begin(), options.end());
  root.call(command);
}

}  // namespace

void apply_theme(tk::Interpreter& root) {
  root.configure(".", {"-background", BG});

  // The style commands of the root's interpreter are its style object: there is nothing to
  // create. A toolkit without "clam" keeps the theme in force, and the styles below go onto that.
  root.try_call({"ttk::style", "theme", "use", "clam"});

  const std::string regular = font(root, 10);
  const std::string button_padding = list_of(root, {"16", "6"});

  style(root, "configure", ".", {"-background", BG, "-foreground", TEXT, "-font", regular});
  style(root, "configure", "Brand.TFrame", {"-background", BRAND});
  style(root, "configure", "Brand.TLabel",
        {"-background", BRAND, "-foreground", kWhite, "-font", font(root, 13, true)});
  style(root, "configure", "Title.TLabel",
        {"-background", BG, "-foreground", TEXT, "-font", font(root, 12, true)});
  style(root, "configure", "Hint.TLabel",
        {"-background", BG, "-foreground", BRAND, "-font", font(root, 8)});
  style(root, "configure", "Card.TLabelframe",
        {"-background", CARD, "-bordercolor", BORDER, "-relief", "solid", "-borderwidth", "1"});
  style(root, "configure", "Card.TLabelframe.Label",
        {"-background", CARD, "-foreground", BRAND, "-font", font(root, 10, true)});
  style(root, "configure", "Card.TLabel",
        {"-background", CARD, "-foreground", TEXT, "-font", regular});
  for (const char* field : {"TEntry", "TSpinbox"}) {
    style(root, "configure", field,
          {"-foreground", TEXT, "-fieldbackground", kWhite, "-bordercolor", BORDER, "-lightcolor",
           BORDER, "-darkcolor", BORDER});
  }
  style(root, "configure", "Accent.TButton",
        {"-background", BRAND, "-foreground", kWhite, "-font", font(root, 10, true), "-borderwidth",
         "0", "-padding", button_padding});
  // Secondary and danger buttons set no font: they take the root style's regular one.
  style(root, "configure", "Secondary.TButton",
        {"-background", kWhite, "-foreground", TEXT, "-borderwidth", "1", "-padding",
         button_padding});
  style(root, "configure", "Danger.TButton",
        {"-background", kWhite, "-foreground", DANGER, "-borderwidth", "1", "-padding",
         button_padding});
  style(root, "configure", "Muted.TLabel",
        {"-background", CARD, "-foreground", MUTED, "-font", font(root, 9)});

  // Only the background follows the button's state; the text keeps its colour.
  style(root, "map", "Accent.TButton",
        {"-background", list_of(root, {"active", BRAND_DARK, "pressed", BRAND_DARK})});
  style(root, "map", "Secondary.TButton", {"-background", list_of(root, {"active", kHoverGrey})});
  style(root, "map", "Danger.TButton", {"-background", list_of(root, {"active", kDangerHover})});
}

void apply_classic_colors(tk::Interpreter& root) {
  // The general entries come first: at equal priority the later entry wins, so the per-class
  // entries after them decide for entries, spinboxes and buttons.
  const std::vector<std::pair<const char*, std::string>> entries = {
      {"*background", BG},
      {"*foreground", TEXT},
      {"*Font", font(root, 10)},
      {"*Entry.background", CARD},
      {"*Entry.foreground", TEXT},
      {"*Entry.insertBackground", BRAND},
      {"*Entry.selectBackground", kSelection},
      {"*Entry.selectForeground", TEXT},
      {"*Entry.highlightThickness", "1"},
      {"*Entry.highlightBackground", BORDER},
      {"*Entry.highlightColor", BRAND},
      {"*Entry.relief", "flat"},
      {"*Spinbox.background", CARD},
      {"*Spinbox.foreground", TEXT},
      {"*Spinbox.insertBackground", BRAND},
      {"*Spinbox.selectBackground", kSelection},
      {"*Spinbox.selectForeground", TEXT},
      {"*Spinbox.highlightThickness", "1"},
      {"*Spinbox.highlightBackground", BORDER},
      {"*Spinbox.highlightColor", BRAND},
      {"*Spinbox.relief", "flat"},
      {"*Spinbox.buttonBackground", CARD},
      // The classic spinbox has no options of these two names; the entries stay for a spinbox
      // class that reads them and cost nothing otherwise.
      {"*Spinbox.buttonForeground", TEXT},
      {"*Spinbox.arrowColor", MUTED},
      {"*Button.background", CARD},
      {"*Button.foreground", TEXT},
      {"*Button.activeBackground", kHoverGrey},
      {"*Button.activeForeground", TEXT},
      {"*Button.highlightThickness", "1"},
      {"*Button.highlightBackground", BORDER},
      // A focused classic button shows the same grey ring as an unfocused one.
      {"*Button.highlightColor", BORDER},
      {"*Button.relief", "flat"},
  };
  for (const auto& [pattern, value] : entries) {
    root.call({"option", "add", pattern, value});
  }
}

void apply_window_theme(tk::Interpreter& root) noexcept {
  try {
    apply_theme(root);
    apply_classic_colors(root);
  } catch (const std::exception& e) {
    log_failure(e.what());
  } catch (...) {
    log_failure("unknown error");
  }
}

}  // namespace halvenor::agent_theme
