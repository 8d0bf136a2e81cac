#pragma once

// A tray host on a session bus, as a desktop's panel is one, for the tests of the Linux tray icon:
// it owns the StatusNotifierWatcher name when told to, records the items that register, counts
// their NewToolTip signals, and reads and clicks their menus over DBusMenu.

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bounded_wait.h"

namespace halvenor::testing {

inline constexpr const char* kTrayWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kTrayItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayItemInterface = "org.kde.StatusNotifierItem";

struct GVariantRelease {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, GVariantRelease>;

inline std::string take_message(GError* error) {
  std::string text = error != nullptr ? error->message : "no error given";
  if (error != nullptr) {
    g_error_free(error);
  }
  return text;
}

// A tray host: a connection of its own (not GLib's shared one, which the icon uses) with its
// own context turned by its own thread. It serves /StatusNotifierWatcher, records every
// RegisterStatusNotifierItem with its sender, and counts NewToolTip signals. It takes the
// watcher's name only when told to, so a test can let it come and go.
class TrayHostDouble {
 public:
  struct Registration {
    std::string service;
    std::string sender;
  };

  explicit TrayHostDouble(const std::string& address) : context_(g_main_context_new()) {
    // The connection and everything it serves report to the host's context, which is made this
    // thread's default while they are set up; the host's thread turns it afterwards.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ != nullptr) {
      node_ = g_dbus_node_info_new_for_xml(R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)xml",
                                           nullptr);
      static const GDBusInterfaceVTable vtable = {&TrayHostDouble::on_call, nullptr, nullptr, {}};
      object_id_ =
          g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                            node_->interfaces[0], &vtable, this, nullptr, &error);
      subscription_ = g_dbus_connection_signal_subscribe(
          connection_, nullptr, kTrayItemInterface, "NewToolTip", nullptr, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &TrayHostDouble::on_new_tooltip, this, nullptr);
    }
    g_main_context_pop_thread_default(context_);
    if (connection_ == nullptr || object_id_ == 0) {
      failure_ = take_message(error);
      return;
    }
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~TrayHostDouble() {
    if (thread_.joinable()) {
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      g_source_attach(quit, context_);
      g_source_unref(quit);
      join_within(thread_, "the tray host's loop");
    }
    if (connection_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(connection_, subscription_);
      if (object_id_ != 0) {
        g_dbus_connection_unregister_object(connection_, object_id_);
      }
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (node_ != nullptr) {
      g_dbus_node_info_unref(node_);
    }
    if (loop_ != nullptr) {
      g_main_loop_unref(loop_);
    }
    // What the connection queued for the context before it closed holds references to it.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }

  TrayHostDouble(const TrayHostDouble&) = delete;
  TrayHostDouble& operator=(const TrayHostDouble&) = delete;

  const std::string& failure() const { return failure_; }

  // Takes the watcher's name (the host appears) or gives it up (the host goes).
  void appear() {
    Variant reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", kTrayWatcherName, 4u), "(u)");
    ASSERT_TRUE(reply);
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);
    ASSERT_EQ(answer, 1u) << "the host did not become the watcher's owner";
  }
  void go_away() {
    Variant reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ReleaseName", g_variant_new("(s)", kTrayWatcherName), "(u)");
    ASSERT_TRUE(reply);
  }

  std::vector<Registration> registrations() const {
    std::lock_guard guard(mutex_);
    return registrations_;
  }
  int tooltip_signals() const {
    std::lock_guard guard(mutex_);
    return tooltip_signals_;
  }

  // A call on the bus that must succeed: a failure fails the test and gives nothing.
  Variant call(const std::string& destination, const std::string& path,
               const std::string& interface, const std::string& method, GVariant* parameters,
               const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(),
        parameters, reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kWaitLimit.count()), nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << interface << "." << method << " on " << destination << path << ": "
                    << take_message(error);
    }
    return Variant(reply);
  }

  // One property of the item, as org.freedesktop.DBus.Properties.Get gives it.
  Variant item_property(const std::string& service, const std::string& property) {
    Variant reply = call(service, kTrayItemPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kTrayItemInterface, property.c_str()), "(v)");
    if (!reply) {
      return nullptr;
    }
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return Variant(value);
  }

  std::string owner_of(const std::string& name) {
    Variant reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetNameOwner", g_variant_new("(s)", name.c_str()), "(s)");
    if (!reply) {
      return "";
    }
    const gchar* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    return owner;
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar*, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* host = static_cast<TrayHostDouble*>(data);
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    {
      std::lock_guard guard(host->mutex_);
      host->registrations_.push_back({service, sender != nullptr ? sender : ""});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static void on_new_tooltip(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant*, gpointer data) {
    auto* host = static_cast<TrayHostDouble*>(data);
    std::lock_guard guard(host->mutex_);
    ++host->tooltip_signals_;
  }

  GMainContext* context_;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_id_ = 0;
  guint subscription_ = 0;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::string failure_;
  mutable std::mutex mutex_;
  std::vector<Registration> registrations_;
  int tooltip_signals_ = 0;
};

// A child of the menu's layout: its id and the properties a host shows it by.
struct TrayMenuRow {
  gint32 id = 0;
  std::string label;
  std::string type;
};

inline std::vector<TrayMenuRow> menu_rows(TrayHostDouble& host, const std::string& service,
                                          const std::string& menu_path) {
  const gchar* all_properties[] = {nullptr};
  Variant reply = host.call(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii^as)", 0, -1, all_properties), "(u(ia{sv}av))");
  std::vector<TrayMenuRow> rows;
  if (!reply) {
    return rows;
  }
  Variant root(g_variant_get_child_value(reply.get(), 1));
  Variant children(g_variant_get_child_value(root.get(), 2));
  for (gsize at = 0; at < g_variant_n_children(children.get()); ++at) {
    Variant boxed(g_variant_get_child_value(children.get(), at));
    Variant child(g_variant_get_variant(boxed.get()));
    TrayMenuRow row;
    Variant props(g_variant_get_child_value(child.get(), 1));
    g_variant_get_child(child.get(), 0, "i", &row.id);
    const gchar* text = nullptr;
    if (g_variant_lookup(props.get(), "label", "&s", &text)) {
      row.label = text;
    }
    if (g_variant_lookup(props.get(), "type", "&s", &text)) {
      row.type = text;
    }
    rows.push_back(row);
  }
  return rows;
}

inline std::string menu_path_of(TrayHostDouble& host, const std::string& service) {
  Variant menu = host.item_property(service, "Menu");
  if (!menu || !g_variant_is_of_type(menu.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
    ADD_FAILURE() << "the item's Menu is not an object path";
    return "/";
  }
  return g_variant_get_string(menu.get(), nullptr);
}

// Sends a "clicked" event for the menu's item labelled `label`, as a panel does when the user
// chooses it; false when the menu has no such item.
inline bool click_menu_item(TrayHostDouble& host, const std::string& service,
                            const std::string& label) {
  const std::string path = menu_path_of(host, service);
  for (const TrayMenuRow& row : menu_rows(host, service, path)) {
    if (row.label == label) {
      host.call(service, path, "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", row.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
      return true;
    }
  }
  return false;
}

}  // namespace halvenor::testing
