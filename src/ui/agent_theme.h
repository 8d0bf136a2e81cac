#pragma once

namespace halvenor {

namespace tk {
class Interpreter;
}

// The one light look with an indigo accent that every settings window wears. A window applies it
// to its own fresh Tk root, before its first widget: the option database only reaches widgets
// created after its entries. Nothing is kept here beyond the constants; each root gets the whole
// look afresh and nothing is shared between two windows.
namespace agent_theme {

// Colours as the toolkit takes them: "#" and six hexadecimal digits, red, green, blue.
inline constexpr const char* BRAND = "#4F46E5";       // accent, the tray icon's colour
inline constexpr const char* BRAND_DARK = "#4338CA";  // accent button hovered or pressed
inline constexpr const char* BG = "#F8FAFC";          // window and default widget background
inline constexpr const char* CARD = "#FFFFFF";        // cards, classic fields and buttons
inline constexpr const char* TEXT = "#1F2937";        // normal text
inline constexpr const char* MUTED = "#6B7280";       // secondary text
inline constexpr const char* BORDER = "#E5E7EB";      // borders of cards and fields
inline constexpr const char* DANGER = "#DC2626";      // text of the destructive-action button
inline constexpr const char* FONT = "Segoe UI";       // the one font family

// Gives `root`'s main window the background BG and configures the themed widget styles of its
// interpreter on the "clam" theme (on the theme in force when the toolkit has no "clam"). Any
// other Tcl failure is thrown as tk::TkError; what was set before it stays.
void apply_theme(tk::Interpreter& root);

// Adds the 32 option-database entries that give the classic widgets (label, frame, entry,
// spinbox, button) the same colours and font, at the database's default priority. A Tcl failure
// is thrown as tk::TkError; the entries added before it stay.
void apply_classic_colors(tk::Interpreter& root);

// What a settings window calls on its new root: apply_theme, then apply_classic_colors. A
// failure of either is logged at WARNING on "Reconfig" and goes no further, so the window is
// built anyway; when the themed styles fail the classic colours are not added and classic widgets
// keep the toolkit's own.
void apply_window_theme(tk::Interpreter& root) noexcept;

}  // namespace agent_theme
}  // namespace halvenor
