// The settings windows hold their whole content: every widget, read back from Tk once the window
// is on screen, lies inside the window and has at least the size it asks for, with this system's
// fonts (Linux: WenQuanYi through Xft; Wine: its own). The pictures show the windows whole.

#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/bounded_wait.h"
#include "ui/agent_theme.h"
#include "ui/pictures.h"
#include "ui/settings_fixture.h"

namespace halvenor {
namespace {

namespace fs = std::filesystem;
using testing::Settings;

struct Placed {
  std::string widget;
  int x, y, width, height;
  int wanted_width, wanted_height;
};

std::vector<std::string> words_of(const std::string& list) {
  std::vector<std::string> words;
  std::istringstream in(list);
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  return words;
}

// Every mapped widget of the window with its rectangle in the window's coordinates. Widget
// names here never hold blanks, so the child lists split at them.
std::vector<Placed> placed_widgets(tk::Interpreter& tk) {
  tk.call({"update"});
  const int left = std::stoi(tk.call({"winfo", "rootx", "."}));
  const int top = std::stoi(tk.call({"winfo", "rooty", "."}));
  std::vector<Placed> placed;
  std::vector<std::string> pending = words_of(tk.call({"winfo", "children", "."}));
  while (!pending.empty()) {
    const std::string widget = pending.back();
    pending.pop_back();
    for (std::string& child : words_of(tk.call({"winfo", "children", widget}))) {
      pending.push_back(std::move(child));
    }
    if (tk.call({"winfo", "ismapped", widget}) != "1") {
      continue;
    }
    const auto number = [&](const char* what) {
      return std::stoi(tk.call({"winfo", what, widget}));
    };
    placed.push_back({widget, number("rootx") - left, number("rooty") - top, number("width"),
                      number("height"), number("reqwidth"), number("reqheight")});
  }
  return placed;
}

struct LayoutCase {
  std::string name;
  std::string mode;
  bool attached;
  // A folder name repeated into a long path for the configuration file, "" for the plain one.
  std::string long_folder;
  // Makes the file unreadable, so that the window shows its notice.
  bool damaged_file;
};
void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}

class SettingsLayout : public Settings, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(SettingsLayout, EveryWidgetLiesWhollyInsideItsWindow) {
  const LayoutCase& c = GetParam();
  fs::path path = config_path();
  if (!c.long_folder.empty()) {
    fs::path folder = dir.path();
    for (int i = 0; i < 6; ++i) {
      folder /= path_from_utf8(c.long_folder);
    }
    path = folder / "config.json";
  }
  if (c.damaged_file) {
    testing::write_file(path, "{\"backend_url\": ");
  }
  auto session = open(c.mode, c.attached, path);
  ASSERT_TRUE(testing::wait_until([&] {
    return session->driver.call({"winfo", "ismapped", "."}) == "1";
  }));

  const auto [window_width, window_height, placed] =
      session->driver.on_window([](tk::Interpreter& tk) {
        std::vector<Placed> widgets = placed_widgets(tk);
        return std::tuple(std::stoi(tk.call({"winfo", "width", "."})),
                          std::stoi(tk.call({"winfo", "height", "."})), std::move(widgets));
      });
  // The mode's own size is the smallest.
  EXPECT_GE(window_width, c.mode == "reminder" ? 400 : 520);
  EXPECT_GE(window_height, c.mode == "reminder" ? 220 : 420);
  ASSERT_FALSE(placed.empty());
  for (const Placed& p : placed) {
    SCOPED_TRACE(p.widget);
    EXPECT_GE(p.x, 0);
    EXPECT_GE(p.y, 0);
    EXPECT_LE(p.x + p.width, window_width) << "runs past the right edge";
    EXPECT_LE(p.y + p.height, window_height) << "runs past the bottom edge";
    EXPECT_GE(p.width, p.wanted_width) << "squeezed";
    EXPECT_GE(p.height, p.wanted_height) << "squeezed";
  }

  const testing::RgbImage picture =
      session->driver.on_window([name = "settings_fit_" + c.name](tk::Interpreter& tk) {
        tk.call({"raise", "."});
        tk.call({"update"});
        return testing::keep_window_picture(tk, ".", name, [](const testing::RgbImage& image) {
          return testing::shows_color(image, agent_theme::BRAND);
        });
      });
  EXPECT_TRUE(testing::shows_color(picture, agent_theme::BRAND));
  session->driver.call({"destroy", "."});
  EXPECT_EQ(session->result(), false);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, SettingsLayout,
    ::testing::Values(LayoutCase{"reminder", "reminder", true, "", false},
                      LayoutCase{"admin", "admin", true, "", false},
                      LayoutCase{"admin_standalone", "admin", false, "", false},
                      // A long path wraps instead of widening the window past the screen.
                      LayoutCase{"admin_long_path_unreadable_file", "admin", false,
                                 "一个名字很长的文件夹_with_a_long_name", true}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace halvenor
