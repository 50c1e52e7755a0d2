/*
 * Puts an icon in the desktop's tray over D-Bus as a StatusNotifierItem, with its menu served by
 * dbusmenu. Creation requires a watcher on the session bus, takes a bus name, exports the item and
 * its menu, and last watches the watcher's name; each appearance of that name triggers a
 * registration. The GLib callbacks hold a raw pointer to Impl, so creation, menu changes and
 * teardown go through the default main context. Teardown first cancels a registration still in
 * flight, then stops the watch and disconnects the menu before the rest is released.
 */
#include "platform/tray/status_notifier.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/glib_raii.hpp"

namespace dz::platform::tray {

namespace {

// Used both as the watcher's bus name and as the interface name in the registration call.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// Registration passes only a bus name, so hosts look for the item at this conventional path.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Goes to the dbusmenu server and out as the Menu property; the two must agree or hosts find no
// menu.
constexpr const char* kMenuPath = "/MenuBar";

// GDBus checks incoming calls against this description, so on_method sees only the four methods
// listed. The values on_property builds must have the types declared here.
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

// Keeps the names of several icons in one process apart: process 4242 takes names ending in
// -4242-1, then -4242-2.
std::atomic<int> next_item{1};

// Returns a floating reference, which the receiving variant or GDBus takes over. Naming the array
// type up front lets an empty list still give a valid, empty array.
GVariant* pixmaps_variant(const std::vector<Pixmap>& pixmaps) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& p : pixmaps) {
    // The bytes are copied, so the variant does not depend on the Pixmap staying alive; @ay below
    // then takes over this reference.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", p.width, p.height, bytes);
  }
  return g_variant_builder_end(&b);
}

// Runs `fn` on the thread that runs the default main context, and waits for it. The item's
// objects are not thread-safe: a menu replaced on one thread while dbusmenu answers GetLayout or
// runs its idles on the other reads freed items.
void on_default_context(const std::function<void()>& fn) {
  GMainContext* ctx = g_main_context_default();
  // Already on the owning thread, for instance inside a click handler: queueing the job and
  // waiting for it here would block the very loop that has to run it.
  if (g_main_context_is_owner(ctx)) return fn();
  // Succeeds when no other thread owns the context, such as before the main loop starts. Holding
  // it while `fn` runs keeps other threads from dispatching callbacks meanwhile.
  if (g_main_context_acquire(ctx)) {
    fn();
    g_main_context_release(ctx);
    return;
  }
  // The job can live on this stack because the function does not return before `done` is set.
  struct Job {
    const std::function<void()>* fn;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  } job{&fn, {}, {}, false};
  // The mutex must not be held across this call: if the owner has let go of the context since the
  // check above, GLib may run the lambda right here, and it locks the same mutex.
  g_main_context_invoke(
      ctx,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        (*j->fn)();
        // Notifying under the lock keeps the waiter from returning, and destroying the job, before
        // notify_one is finished.
        std::lock_guard lock(j->mutex);
        j->done = true;
        j->cv.notify_one();
        return G_SOURCE_REMOVE;
      },
      &job);
  std::unique_lock lock(job.mutex);
  // The predicate covers a job that finished before the wait began as well as spurious wake-ups.
  // The owning thread has to keep iterating its context for the wait to end.
  job.cv.wait(lock, [&] { return job.done; });
}

}  // namespace

// Moves alpha to the front of each pixel: the bytes 10 20 30 FF become FF 10 20 30. `rgba` must
// hold width * height * 4 bytes with no padding between rows.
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

// Null pointers, zero ids and an empty bus_name mean "not set up yet", which lets the destructor
// undo a start that stopped halfway.
struct TrayIcon::Impl {
  // What on_property answers from, so it has to stay current for as long as the object is
  // exported.
  TrayIconSpec spec;
  MenuHandler on_menu;
  ClickHandler on_click;
  ShownHandler on_shown;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint watch_id = 0;
  // Set only once the bus has granted the name, so the destructor releases no name that was
  // refused.
  std::string bus_name;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* root = nullptr;
  // Cancels a registration still on its way when the icon goes.
  GCancellable* cancel = g_cancellable_new();
  // Atomic so that TrayIcon::shown can read it from another thread without going through the
  // default context.
  std::atomic<bool> shown{false};

  ~Impl() {
    // The pending call still completes later, with a cancelled error; on_registered tests for that
    // before it touches this object.
    g_cancellable_cancel(cancel);
    if (watch_id) g_bus_unwatch_name(watch_id);
    drop_root();
    if (menu_server) g_object_unref(menu_server);
    if (bus && object_id) g_dbus_connection_unregister_object(bus, object_id);
    if (bus && !bus_name.empty()) {
      // Leaving the bus name is how the watcher and the hosts learn that the icon is gone.
      g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "ReleaseName", g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                             nullptr, nullptr, nullptr);
      // ReleaseName was only queued; flushing sends it even if the process exits right afterwards.
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    g_object_unref(cancel);
  }

  // The id is the copy set_root attached to the item, so it does not depend on the current
  // entries.
  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "dz-id"));
    if (id && impl->on_menu) impl->on_menu(id);
  }

  // dbusmenu delivers a click from a timeout that holds the item: an item of a replaced menu can
  // still fire after its menu, or the icon, is gone.
  void drop_root() {
    if (!root) return;
    // Handlers are matched by their data pointer, `this`, so only our own are cut. It has to
    // happen before the unref, after which the children may be gone.
    for (GList* c = dbusmenu_menuitem_get_children(root); c; c = c->next)
      g_signal_handlers_disconnect_by_data(c->data, this);
    g_object_unref(root);
    root = nullptr;
  }

  // Builds the whole new menu before handing it over, and drops the old one only after the server
  // has switched, so the server is never left with a root we have given up. `root` keeps our
  // reference for the next drop_root.
  void set_root(const std::vector<MenuEntry>& entries) {
    DbusmenuMenuitem* fresh = dbusmenu_menuitem_new();
    for (const auto& e : entries) {
      GObjectPtr<DbusmenuMenuitem> item(dbusmenu_menuitem_new());
      dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL, e.text.c_str());
      dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
      // The item owns this copy of the id and frees it with itself, so the caller's entries need
      // not outlive the call.
      g_object_set_data_full(G_OBJECT(item.get()), "dz-id", g_strdup(e.id.c_str()), g_free);
      g_signal_connect(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), this);
      dbusmenu_menuitem_child_append(fresh, item.get());
    }
    dbusmenu_server_set_root(menu_server, fresh);
    drop_root();
    root = fresh;
  }

  // The handler hears changes only: start already sets true, so a successful first registration is
  // silent, while a watcher that vanishes reports false and its return, once registered, true.
  void set_shown(bool now) {
    if (shown.exchange(now) != now && on_shown) on_shown(now);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* call, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Answered before the handler runs, so a slow handler does not keep the host waiting. The null
    // reply is an empty one, as none of the methods declares an out argument.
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
    // Tells hosts that a primary click should call Activate rather than open the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  static void on_registered(GObject* bus, GAsyncResult* result, gpointer self) {
    g_autoptr(GError) err = nullptr;
    // Finishes on the connection passed in, not on the one in `self`, because `self` may already
    // be destroyed here.
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &err);
    if (!reply) {
      // Cancelled: the icon, and `self` with it, is gone.
      if (!g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) static_cast<Impl*>(self)->set_shown(false);
      return;
    }
    static_cast<Impl*>(self)->set_shown(true);
  }

  static void on_watcher(GDBusConnection* bus, const gchar*, const gchar*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Also when a watcher comes back after a restart of the panel.
    g_dbus_connection_call(bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", impl->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           impl->cancel, on_registered, impl);
  }

  // No watcher, no panel showing the icon: the item stays on the bus for the next watcher.
  static void on_watcher_gone(GDBusConnection*, const gchar*, gpointer self) {
    // GDBus also calls this, with a null connection, when the bus connection closes, so the
    // connection argument must not be relied on.
    static_cast<Impl*>(self)->set_shown(false);
  }

  static Result<std::unique_ptr<Impl>> start(TrayIconSpec spec, MenuHandler on_menu, ClickHandler on_click,
                                             ShownHandler on_shown);
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrayIcon::~TrayIcon() {
  // Destroying Impl under the default context keeps a callback on another thread from being
  // halfway through it. Dropping the icon elsewhere therefore blocks until the main loop gets to
  // the job.
  on_default_context([this] { impl_.reset(); });
}

// Fixed once creation has succeeded, so it is read without switching threads.
const std::string& TrayIcon::bus_name() const { return impl_->bus_name; }
bool TrayIcon::shown() const { return impl_->shown.load(); }

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TrayIconSpec spec, MenuHandler on_menu, ClickHandler on_click,
                                                   ShownHandler on_shown) {
  // A placeholder that the job below overwrites; on_default_context returns only after the job has
  // run, so capturing by reference is fine.
  Result<std::unique_ptr<Impl>> impl = fail("the tray icon was not made");
  on_default_context(
      [&] { impl = Impl::start(std::move(spec), std::move(on_menu), std::move(on_click), std::move(on_shown)); });
  if (!impl) return std::unexpected(impl.error());
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(*impl)));
}

Result<std::unique_ptr<TrayIcon::Impl>> TrayIcon::Impl::start(TrayIconSpec spec, MenuHandler on_menu,
                                                              ClickHandler on_click, ShownHandler on_shown) {
  // Each early return below destroys this object, and its destructor undoes just the steps already
  // taken.
  auto impl = std::make_unique<Impl>();
  impl->spec = std::move(spec);
  impl->on_menu = std::move(on_menu);
  impl->on_click = std::move(on_click);
  impl->on_shown = std::move(on_shown);
  g_autoptr(GError) err = nullptr;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!impl->bus) return fail("no session bus for the tray icon: " + glib_message(err));

  g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
      impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!owned) return fail("cannot ask the session bus for a tray: " + glib_message(err));
  gboolean has_watcher = FALSE;
  g_variant_get(owned, "(b)", &has_watcher);
  if (!has_watcher) return fail(std::string(kNoWatcher));
  // Set directly, without on_shown: a watcher exists, so registration is expected to succeed. If
  // it is refused, on_registered reports the change to false.
  impl->shown = true;

  const std::string name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), next_item++);
  g_autoptr(GVariant) req = g_dbus_connection_call_sync(
      impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!req) return fail("cannot take the tray icon's bus name: " + glib_message(err));
  guint32 reply = 0;
  g_variant_get(req, "(u)", &reply);
  // Any answer but 1 ends the start, and bus_name is filled in only afterwards.
  if (reply != 1) return fail("the tray icon's bus name " + name + " is taken");
  impl->bus_name = name;

  impl->node = g_dbus_node_info_new_for_xml(kItemXml, &err);
  if (!impl->node) return fail("tray icon interface: " + glib_message(err));
  static const GDBusInterfaceVTable vtable = {Impl::on_method, Impl::on_property, nullptr, {}};
  // The raw pointer stays valid when the unique_ptr is moved into TrayIcon, since Impl itself
  // stays where it is.
  impl->object_id = g_dbus_connection_register_object(impl->bus, kItemPath, impl->node->interfaces[0], &vtable,
                                                      impl.get(), nullptr, &err);
  if (!impl->object_id) return fail("cannot export the tray icon: " + glib_message(err));

  impl->menu_server = dbusmenu_server_new(kMenuPath);
  impl->set_root(impl->spec.menu);

  // Comes last because registration invites hosts to read the properties and the menu at once. A
  // watcher already present is reported too, through the main context, and that is what triggers
  // the first registration.
  impl->watch_id = g_bus_watch_name_on_connection(impl->bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, Impl::on_watcher,
                                                  Impl::on_watcher_gone, impl.get(), nullptr);
  return impl;
}

Result<> TrayIcon::set_menu(const std::vector<MenuEntry>& entries) {
  // Blocks until the swap is done, so `entries` may be captured by reference. After that, a late
  // click on an item of the old menu no longer reaches on_menu.
  on_default_context([&] {
    impl_->spec.menu = entries;
    impl_->set_root(entries);
  });
  return {};
}

}  // namespace dz::platform::tray
