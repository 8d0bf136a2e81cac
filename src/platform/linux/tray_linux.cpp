// The notification area of Linux desktops: a StatusNotifierItem with its menu over DBusMenu, on
// the session bus, through GDBus and libdbusmenu-glib (no GTK, which would bring a toolkit into
// an agent that has no GTK window). The host that shows the item (the desktop's panel) owns
// org.kde.StatusNotifierWatcher; the item registers with it every time it appears.
#include <gio/gio.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "platform/callback_thread.h"
#include "platform/linux/glib_support.h"
#include "platform/tray.h"

namespace halvenor::platform {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuProbeXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu"/>
</node>)xml";
// How often the icon looks again whether its menu is on the bus yet.
constexpr guint kMenuWaitMilliseconds = 20;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// What hosts read of the item. Activate and the other methods are there because hosts call them
// on a click; with ItemIsMenu a host opens the menu instead, so they have nothing to do.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

const logging::Logger& tray_log() {
  static const logging::Logger log("Tray");
  return log;
}

// The item's pixmap form: bytes alpha, red, green, blue per pixel ("ARGB32 in network byte
// order"), straight alpha as in the setup. An image whose buffer does not match its size is left
// out rather than read past.
std::vector<std::uint8_t> argb_from_rgba(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() !=
          static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return {};
  }
  std::vector<std::uint8_t> argb(image.pixels.size());
  for (std::size_t at = 0; at < argb.size(); at += 4) {
    argb[at] = image.pixels[at + 3];
    argb[at + 1] = image.pixels[at];
    argb[at + 2] = image.pixels[at + 1];
    argb[at + 3] = image.pixels[at + 2];
  }
  return argb;
}

// A floating a(iiay) with the one picture, or empty.
GVariant* pixmaps_variant(int width, int height, const std::vector<std::uint8_t>& argb) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  if (!argb.empty()) {
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guint8));
    g_variant_builder_add(&builder, "(ii@ay)", width, height, bytes);
  }
  return g_variant_builder_end(&builder);
}

class LinuxTrayIcon final : public TrayIcon {
 public:
  LinuxTrayIcon(TrayIconSetup setup, Notifier& notifier)
      : notifier_(notifier),
        name_(valid_utf8(setup.name)),
        width_(setup.image.width),
        height_(setup.image.height),
        argb_(argb_from_rgba(setup.image)),
        tooltip_(valid_utf8(setup.tooltip)) {
    for (TrayMenuItem& item : setup.menu) {
      menu_.push_back({valid_utf8(item.label), std::move(item.on_click)});
    }
  }

  ~LinuxTrayIcon() override {
    {
      std::lock_guard guard(mutex_);
      if (tooltip_source_ != nullptr) {
        g_source_destroy(tooltip_source_);
        g_source_unref(tooltip_source_);
        tooltip_source_ = nullptr;
      }
    }
    if (watch_id_ != 0) {
      g_bus_unwatch_name(watch_id_);
    }
    if (owner_id_ != 0) {
      g_bus_unown_name(owner_id_);
    }
    if (object_id_ != 0) {
      g_dbus_connection_unregister_object(bus_, object_id_);
    }
    if (closed_handler_ != 0) {
      g_signal_handler_disconnect(bus_, closed_handler_);
    }
    // A click already queued in the context must find no handler of a gone icon.
    for (DbusmenuMenuitem* item : items_) {
      g_signal_handlers_disconnect_by_data(item, this);
    }
    if (menu_server_ != nullptr) {
      g_object_unref(menu_server_);
    }
    if (menu_root_ != nullptr) {
      g_object_unref(menu_root_);
    }
    if (node_ != nullptr) {
      g_dbus_node_info_unref(node_);
    }
    if (menu_wait_source_ != nullptr) {
      g_source_destroy(menu_wait_source_);
      g_source_unref(menu_wait_source_);
    }
    if (menu_probe_ != nullptr) {
      g_dbus_node_info_unref(menu_probe_);
    }
    if (loop_ != nullptr) {
      g_main_loop_unref(loop_);
    }
    if (bus_ != nullptr) {
      g_object_unref(bus_);
    }
  }

  LinuxTrayIcon(const LinuxTrayIcon&) = delete;
  LinuxTrayIcon& operator=(const LinuxTrayIcon&) = delete;

  // Connects to the session bus and exports the item and its menu; they answer once run()
  // turns the loop. Call on the thread that will run it.
  Result<void> build() {
    // libdbusmenu-glib hands its event handling (the clicks) and its signals to g_idle_add and
    // g_timeout_add, which always use the process's global default context, whatever context a
    // thread has pushed. So the icon's loop turns that context, and everything else of the icon
    // (the exported item, the name ownership and watch, the menu's bus setup) is tied to it too,
    // by making it this thread's default while they are set up. Nothing else in the agent runs
    // a GLib loop on it (the notifier drains a private context of its own).
    context_ = g_main_context_default();
    g_main_context_push_thread_default(context_);
    Result<void> built = export_on_bus();
    g_main_context_pop_thread_default(context_);
    return built;
  }

  void run() override {
    {
      std::lock_guard guard(mutex_);
      if (stop_requested_) {
        return;
      }
    }
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  }

  void stop() override {
    std::lock_guard guard(mutex_);
    stop_requested_ = true;
    // Quitting from inside the loop: a g_main_loop_quit() that came between run()'s look at the
    // flag and the loop's start would be undone by the start. The source holds its own reference
    // to the loop, so it may outlive the icon without harm.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop_), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  void set_tooltip(const std::string& text) override {
    std::lock_guard guard(mutex_);
    tooltip_ = valid_utf8(text);
    // Hosts read the property again on NewToolTip; several changes before the loop comes round
    // need only one signal, which then reads the latest text.
    if (tooltip_source_ == nullptr) {
      tooltip_source_ = g_idle_source_new();
      g_source_set_callback(tooltip_source_, &LinuxTrayIcon::on_tooltip_changed, this, nullptr);
      g_source_attach(tooltip_source_, context_);
    }
  }

  Result<void> notify(const std::string& title, const std::string& text) override {
    // 0: the notification daemon's own display time, as a tray balloon has the system's.
    return notifier_.show(title, text, 0);
  }

 private:
  struct MenuEntry {
    std::string label;
    std::function<void()> on_click;
  };

  Result<void> export_on_bus() {
    GError* error = nullptr;
    // The process's shared session connection, the one libdbusmenu-glib and libnotify use too.
    Result<GDBusConnection*> bus = shared_session_bus();
    if (!bus) {
      return Result<void>::failure(bus.error());
    }
    bus_ = bus.value();
    // GLib hands out the shared connection until it has handled its closing, which it may do
    // only later in another thread's context (the notifier's).
    if (g_dbus_connection_is_closed(bus_)) {
      return Result<void>::failure("the session bus connection is closed");
    }
    loop_ = g_main_loop_new(context_, FALSE);

    node_ = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (node_ == nullptr) {
      return Result<void>::failure("cannot describe the tray item: " +
                                   take_error(error, "unknown reason"));
    }
    static const GDBusInterfaceVTable vtable = {
        &LinuxTrayIcon::on_method_call, &LinuxTrayIcon::on_get_property, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(bus_, kItemPath, node_->interfaces[0], &vtable,
                                                   this, nullptr, &error);
    if (object_id_ == 0) {
      return Result<void>::failure("cannot export the tray item: " +
                                   take_error(error, "unknown reason"));
    }
    build_menu();

    // Hosts take either a bus name or an object path; a name of the item's own is what most
    // items register, and lets a host tell two items of one process apart.
    static std::atomic<unsigned> icons_made{0};
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                std::to_string(icons_made.fetch_add(1) + 1);
    owner_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                             &LinuxTrayIcon::on_name_acquired,
                                             &LinuxTrayIcon::on_name_lost, this, nullptr);
    // A watch whose name was never there (no tray host yet) says nothing when the bus goes, so
    // the connection's own closing is heard too.
    closed_handler_ =
        g_signal_connect(bus_, "closed", G_CALLBACK(&LinuxTrayIcon::on_bus_closed), this);
    watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &LinuxTrayIcon::on_watcher_appeared,
                                               &LinuxTrayIcon::on_watcher_vanished, this, nullptr);
    return Result<void>::success();
  }

  // Ids 1, 2, … in menu order, so an item's id is its place in menu_ plus one.
  void build_menu() {
    menu_root_ = dbusmenu_menuitem_new_with_id(0);
    for (std::size_t index = 0; index < menu_.size(); ++index) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(static_cast<gint>(index + 1));
      if (menu_[index].label.empty()) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                       DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL,
                                       menu_[index].label.c_str());
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(&LinuxTrayIcon::on_item_activated), this);
      }
      dbusmenu_menuitem_child_append(menu_root_, item);
      items_.push_back(item);
      g_object_unref(item);  // the root holds it from here
    }
    menu_server_ = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(menu_server_, menu_root_);
    menu_probe_ = g_dbus_node_info_new_for_xml(kMenuProbeXml, nullptr);
  }

  // Whether libdbusmenu-glib has put the menu on the bus. It looks the bus up asynchronously,
  // through a worker thread of GLib's, so the menu may come after the item: a host that reads the
  // menu as the item registers would find no object there and show an empty menu. A second
  // export of the menu's interface at its path is refused while the first stands; one that is
  // accepted (no menu yet) is taken back at once, on this thread, before the library's own
  // export can run.
  bool menu_exported() {
    if (menu_probe_ == nullptr) {
      return true;  // nothing to look with: register as before
    }
    GError* error = nullptr;
    const guint probe = g_dbus_connection_register_object(
        bus_, kMenuPath, menu_probe_->interfaces[0], nullptr, nullptr, nullptr, &error);
    if (probe != 0) {
      g_dbus_connection_unregister_object(bus_, probe);
      return false;
    }
    const bool exported = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS);
    g_error_free(error);
    return exported;
  }

  void register_with_host() {
    if (!host_present_ || !name_owned_) {
      return;
    }
    if (!menu_exported()) {
      if (menu_wait_source_ == nullptr) {
        menu_wait_source_ = g_timeout_source_new(kMenuWaitMilliseconds);
        g_source_set_callback(
            menu_wait_source_,
            [](gpointer data) -> gboolean {
              auto* icon = static_cast<LinuxTrayIcon*>(data);
              g_source_unref(icon->menu_wait_source_);
              icon->menu_wait_source_ = nullptr;
              icon->register_with_host();
              return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(menu_wait_source_, context_);
      }
      return;
    }
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           &LinuxTrayIcon::on_registered, nullptr);
  }

  GVariant* tooltip_variant() {
    std::string text;
    {
      std::lock_guard guard(mutex_);
      text = tooltip_;
    }
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant(0, 0, {}), text.c_str(), "");
  }

  // The callbacks below run on the loop's thread.

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant*, GDBusMethodInvocation* invocation, gpointer) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data) {
    auto* icon = static_cast<LinuxTrayIcon*>(data);
    const std::string name = property;
    if (name == "Category") {
      return g_variant_new_string("ApplicationStatus");
    }
    if (name == "Id" || name == "Title") {
      return g_variant_new_string(icon->name_.c_str());
    }
    if (name == "Status") {
      return g_variant_new_string("Active");
    }
    if (name == "IconName") {
      return g_variant_new_string("");
    }
    if (name == "IconPixmap") {
      return pixmaps_variant(icon->width_, icon->height_, icon->argb_);
    }
    if (name == "ToolTip") {
      return icon->tooltip_variant();
    }
    if (name == "ItemIsMenu") {
      return g_variant_new_boolean(TRUE);
    }
    if (name == "Menu") {
      return g_variant_new_object_path(kMenuPath);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  static gboolean on_tooltip_changed(gpointer data) {
    auto* icon = static_cast<LinuxTrayIcon*>(data);
    {
      std::lock_guard guard(icon->mutex_);
      g_source_unref(icon->tooltip_source_);
      icon->tooltip_source_ = nullptr;
    }
    // Fails only with the bus gone, which the name watch reports.
    g_dbus_connection_emit_signal(icon->bus_, nullptr, kItemPath, kItemInterface, "NewToolTip",
                                  nullptr, nullptr);
    return G_SOURCE_REMOVE;
  }

  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* icon = static_cast<LinuxTrayIcon*>(data);
    const gint id = dbusmenu_menuitem_get_id(item);
    if (id < 1 || static_cast<std::size_t>(id) > icon->menu_.size()) {
      return;
    }
    const std::function<void()>& handler = icon->menu_[static_cast<std::size_t>(id) - 1].on_click;
    if (handler) {
      icon->callbacks_.post(handler);
    }
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* icon = static_cast<LinuxTrayIcon*>(data);
    icon->name_owned_ = true;
    icon->register_with_host();
  }

  static void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<LinuxTrayIcon*>(data)->name_owned_ = false;
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* icon = static_cast<LinuxTrayIcon*>(data);
    icon->host_present_ = true;
    icon->host_answered_ = true;
    tray_log().info("A tray host is on the session bus; the icon registers with it.");
    icon->register_with_host();
  }

  // Also called once the bus itself has gone (with no connection, or a closed one): the name
  // watch is the one place the icon hears of that whichever context the shared connection
  // reports its closing in.
  static void on_watcher_vanished(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* icon = static_cast<LinuxTrayIcon*>(data);
    icon->host_present_ = false;
    const bool first_answer = !icon->host_answered_;
    icon->host_answered_ = true;
    if (connection == nullptr || g_dbus_connection_is_closed(connection)) {
      icon->note_bus_lost();
      return;
    }
    if (first_answer) {
      tray_log().warning(std::string("No tray host (") + kWatcherName +
                         ") on the session bus; the icon waits for one.");
    } else {
      tray_log().info("The tray host went away; the icon waits for it to come back.");
    }
  }

  static void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    static_cast<LinuxTrayIcon*>(data)->note_bus_lost();
  }

  // Said once, however the icon heard of it first.
  void note_bus_lost() {
    if (!bus_lost_.exchange(true)) {
      tray_log().warning(
          "The session bus went away; the tray icon is gone until the agent starts again. "
          "The agent goes on without it.");
    }
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(source), result, &error);
    if (reply == nullptr) {
      tray_log().warning("The tray host did not take the icon: " +
                         take_error(error, "unknown reason"));
      return;
    }
    g_variant_unref(reply);
  }

  Notifier& notifier_;
  const std::string name_;
  const int width_;
  const int height_;
  const std::vector<std::uint8_t> argb_;
  std::vector<MenuEntry> menu_;  // not changed after construction; read on the loop's thread

  std::mutex mutex_;
  std::string tooltip_;                // under mutex_
  GSource* tooltip_source_ = nullptr;  // under mutex_: a NewToolTip waiting for the loop
  bool stop_requested_ = false;        // under mutex_

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_id_ = 0;
  guint owner_id_ = 0;
  guint watch_id_ = 0;
  std::string bus_name_;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
  std::vector<DbusmenuMenuitem*> items_;  // owned by menu_root_
  GDBusNodeInfo* menu_probe_ = nullptr;
  GSource* menu_wait_source_ = nullptr;  // the loop's thread only: a look again, pending

  // The loop's thread only.
  bool name_owned_ = false;
  bool host_present_ = false;
  bool host_answered_ = false;
  // Set from the loop's thread or, should the connection report its closing in another
  // thread's context, from that thread.
  std::atomic<bool> bus_lost_{false};
  gulong closed_handler_ = 0;

  // Destroyed after the body of the destructor has taken the menu down, so no click can post
  // to it any more; waits for a handler that is running.
  CallbackThread callbacks_{"tray-callback"};
};

class LinuxTrayFacility final : public TrayFacility {
 public:
  explicit LinuxTrayFacility(Notifier& notifier) : notifier_(notifier) {}

  Result<std::unique_ptr<TrayIcon>> create(TrayIconSetup setup) override {
    auto icon = std::make_unique<LinuxTrayIcon>(std::move(setup), notifier_);
    Result<void> built = icon->build();
    if (!built.ok()) {
      return Result<std::unique_ptr<TrayIcon>>::failure(built.error());
    }
    return Result<std::unique_ptr<TrayIcon>>::success(std::move(icon));
  }

 private:
  Notifier& notifier_;
};

}  // namespace

std::unique_ptr<TrayFacility> make_tray_facility(Notifier& notifier) {
  return std::make_unique<LinuxTrayFacility>(notifier);
}

}  // namespace halvenor::platform
