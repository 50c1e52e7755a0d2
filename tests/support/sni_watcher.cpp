// A StatusNotifierWatcher for the tray tests, as a desktop panel runs one: it owns
// org.kde.StatusNotifierWatcher on the session bus and prints one line per registered item
// ("registered NAME") to its standard output, after a first line "ready".
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Serves the watcher interface from one GLib main loop that runs until the bus name is lost. The
// object is exported as soon as the bus is connected, and the ready line follows once the name is
// owned. Registrations are added to a list, printed and signalled, and property reads answer from
// that same list. The callbacks all run on the main loop, so the list needs no lock.
std::vector<std::string> items;

constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

void on_method(GDBusConnection* bus, const gchar*, const gchar* path, const gchar* iface, const gchar* method,
               GVariant* params, GDBusMethodInvocation* call, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // "&s" borrows the string from params, so it must not be freed; the list keeps its own copy.
    g_variant_get(params, "(&s)", &service);
    items.emplace_back(service);
    std::printf("registered %s\n", service);
    // Output to a pipe is buffered in blocks, so without the flush a waiting test would not see
    // the line in time.
    std::fflush(stdout);
    g_dbus_connection_emit_signal(bus, nullptr, path, iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service), nullptr);
  }
  // Host registrations come straight here: they change nothing, but without a reply the caller
  // would wait for its timeout.
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer) {
  if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& i : items) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
  }
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  // Only ProtocolVersion is left, since GDBus turns away property names that the interface
  // description lacks.
  return g_variant_new_int32(0);
}

// GIO calls this before it asks for the name, so the object already exists when a client sees the
// name appear.
void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

// Also called when there is no bus connection or the name could not be taken; the program then
// ends without a ready line.
void on_lost(GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, loop, nullptr);
  g_main_loop_run(loop);
  return 0;
}
