// On X11 tk_messageBox is Tk's own dialog, written in Tcl: a toplevel .__tk__messagebox with the
// message in .msg, the icon image in .bitmap and one themed button per answer, named after it.

#include <map>

#include "ui/dialog_driver.h"

namespace halvenor::testing {
namespace {

const std::string kBox = ".__tk__messagebox";

}  // namespace

std::optional<MessageBoxView> find_message_box(tk::Interpreter& tk) {
  if (tk.call({"winfo", "exists", kBox}) != "1" || tk.call({"winfo", "ismapped", kBox}) != "1") {
    return std::nullopt;
  }
  MessageBoxView view;
  view.title = tk.call({"wm", "title", kBox});
  view.message = tk.option(kBox + ".msg", "-text");
  if (tk.call({"winfo", "exists", kBox + ".bitmap"}) == "1") {
    static const std::map<std::string, std::string> kIcons = {{"::tk::icons::information", "info"},
                                                              {"::tk::icons::error", "error"},
                                                              {"::tk::icons::question", "question"},
                                                              {"::tk::icons::warning", "warning"}};
    const std::string image = tk.option(kBox + ".bitmap", "-image");
    const auto known = kIcons.find(image);
    view.icon = known == kIcons.end() ? "unknown image " + image : known->second;
  }
  // The buttons in the order they were made, which is the order shown.
  const std::string children = tk.call({"winfo", "children", kBox});
  const std::string count = tk.call({"llength", children});
  for (int i = 0; i < std::stoi(count); ++i) {
    const std::string child = tk.call({"lindex", children, std::to_string(i)});
    if (tk.call({"winfo", "class", child}) == "TButton") {
      view.buttons.push_back(child.substr(kBox.size() + 1));
    }
  }
  return view;
}

void press_message_box_button(tk::Interpreter& tk, const std::string& button) {
  tk.call({kBox + "." + button, "invoke"});
}

}  // namespace halvenor::testing
