#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/notifier.h"

namespace halvenor::platform {

// A picture for the notification area: `width` × `height` pixels, row by row from the top, four
// bytes each in the order red, green, blue, alpha, with straight (not premultiplied) alpha.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// One line of the icon's menu: a label and what choosing it does, or, with an empty label, a
// separator (its handler is never called).
struct TrayMenuItem {
  std::string label;
  std::function<void()> on_click;
};

struct TrayIconSetup {
  std::string name;  // an identifier for the tray host, not shown
  RgbaImage image;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
};

// An icon in the notification area with its tooltip and menu. Menu handlers are called one at a
// time on a callback thread of the icon's own, never on the loop's thread, so a handler that
// waits for a dialog does not freeze the icon; a choice made while a handler runs waits its turn.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Runs the icon's message loop on the calling thread, which must be the thread that created
  // the icon, until stop(). The icon is shown while the loop runs; a notification area that comes
  // (back) later gets it again.
  virtual void run() = 0;
  // Ends run() soon; from any thread, also before run() has started (run() then returns at once).
  virtual void stop() = 0;
  // Replaces the tooltip; from any thread, while the loop runs or before.
  virtual void set_tooltip(const std::string& text) = 0;
  // Shows a notification with a title (a balloon at the icon, or the desktop's notification);
  // from any thread.
  virtual Result<void> notify(const std::string& title, const std::string& text) = 0;
};

// Makes tray icons on this system's notification area.
class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  // The icon, not yet shown (run() shows it), or why this session has no place for one (no
  // display, no session bus). Call on the thread that is to run the icon's loop.
  virtual Result<std::unique_ptr<TrayIcon>> create(TrayIconSetup setup) = 0;
};

// This system's notification area. Where the tray has no notifications of its own (Linux), they
// go through `notifier`, which must outlive the facility and the icons it makes.
std::unique_ptr<TrayFacility> make_tray_facility(Notifier& notifier);

}  // namespace halvenor::platform
