#include "platform/tray/status_notifier.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>

namespace dz::platform::tray {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

std::atomic<int> next_item{1};

std::string gerror_text(GError* e) {
  std::string s = e ? e->message : "unknown error";
  if (e) g_error_free(e);
  return s;
}

GVariant* pixmaps_variant(const std::vector<Pixmap>& pixmaps) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : pixmaps) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&b);
}

}  // namespace

Pixmap pixmap_from_rgba(int width, int height, const uint8_t* rgba) {
  Pixmap p{width, height, {}};
  p.argb.resize(size_t(width) * size_t(height) * 4);
  for (size_t i = 0; i < p.argb.size(); i += 4) {
    p.argb[i] = rgba[i + 3];
    p.argb[i + 1] = rgba[i];
    p.argb[i + 2] = rgba[i + 1];
    p.argb[i + 3] = rgba[i + 2];
  }
  return p;
}

struct TrayIcon::Impl {
  TrayIconSpec spec;
  MenuHandler on_menu;
  ClickHandler on_click;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint watch_id = 0;
  std::string bus_name;
  DbusmenuServer* menu_server = nullptr;

  ~Impl() {
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (menu_server) g_object_unref(menu_server);
    if (bus && object_id) g_dbus_connection_unregister_object(bus, object_id);
    if (bus && !bus_name.empty()) {
      // Leaving the bus name is how the watcher and the hosts learn that the icon is gone.
      g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "ReleaseName", g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                             nullptr, nullptr, nullptr);
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
  }

  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "dz-id"));
    if (id && impl->on_menu) impl->on_menu(id);
  }

  DbusmenuMenuitem* build_root(const std::vector<MenuEntry>& entries) {
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    for (const auto& e : entries) {
      DbusmenuMenuitem* item = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, e.text.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
      g_object_set_data_full(G_OBJECT(item), "dz-id", g_strdup(e.id.c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), this);
      dbusmenu_menuitem_child_append(root, item);
      g_object_unref(item);
    }
    return root;
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* call, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    g_dbus_method_invocation_return_value(call, nullptr);
    // Activate is the host's primary (left) click; the menu is the host's, through dbusmenu.
    if (impl->on_click) impl->on_click(g_strcmp0(method, "Activate") == 0 ? ClickKind::LeftUp : ClickKind::Other);
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const auto& s = impl->spec;
    const std::string p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(s.id.c_str());
    if (p == "Title") return g_variant_new_string(s.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(s.icon_name.c_str());
    if (p == "IconPixmap") return pixmaps_variant(s.pixmaps);
    if (p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", s.icon_name.c_str(), pixmaps_variant({}), s.tooltip.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  static void on_watcher(GDBusConnection* bus, const gchar*, const gchar*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Also when a watcher comes back after a restart of the panel.
    g_dbus_connection_call(bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", impl->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           nullptr, nullptr);
  }
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() = default;

const std::string& TrayIcon::bus_name() const { return impl_->bus_name; }

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TrayIconSpec spec, MenuHandler on_menu, ClickHandler on_click) {
  auto impl = std::make_unique<Impl>();
  impl->spec = std::move(spec);
  impl->on_menu = std::move(on_menu);
  impl->on_click = std::move(on_click);
  GError* err = nullptr;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!impl->bus) return fail("no session bus for the tray icon: " + gerror_text(err));

  GVariant* owned = g_dbus_connection_call_sync(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcher),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!owned) return fail("cannot ask the session bus for a tray: " + gerror_text(err));
  gboolean has_watcher = FALSE;
  g_variant_get(owned, "(b)", &has_watcher);
  g_variant_unref(owned);
  if (!has_watcher)
    return fail("no StatusNotifierWatcher on the session bus: this desktop shows no tray icons");

  const std::string name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), next_item++);
  GVariant* req = g_dbus_connection_call_sync(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name.c_str(), 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!req) return fail("cannot take the tray icon's bus name: " + gerror_text(err));
  guint32 reply = 0;
  g_variant_get(req, "(u)", &reply);
  g_variant_unref(req);
  if (reply != 1) return fail("the tray icon's bus name " + name + " is taken");
  impl->bus_name = name;

  impl->node = g_dbus_node_info_new_for_xml(kItemXml, &err);
  if (!impl->node) return fail("tray icon interface: " + gerror_text(err));
  static const GDBusInterfaceVTable vtable = {Impl::on_method, Impl::on_property, nullptr, {}};
  impl->object_id = g_dbus_connection_register_object(impl->bus, kItemPath, impl->node->interfaces[0], &vtable,
                                                      impl.get(), nullptr, &err);
  if (!impl->object_id) return fail("cannot export the tray icon: " + gerror_text(err));

  impl->menu_server = dbusmenu_server_new(kMenuPath);
  DbusmenuMenuitem* root = impl->build_root(impl->spec.menu);
  dbusmenu_server_set_root(impl->menu_server, root);
  g_object_unref(root);

  impl->watch_id = g_bus_watch_name_on_connection(impl->bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, Impl::on_watcher,
                                                  nullptr, impl.get(), nullptr);
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

Result<> TrayIcon::set_menu(const std::vector<MenuEntry>& entries) {
  impl_->spec.menu = entries;
  DbusmenuMenuitem* root = impl_->build_root(entries);
  dbusmenu_server_set_root(impl_->menu_server, root);
  g_object_unref(root);
  return {};
}

}  // namespace dz::platform::tray
