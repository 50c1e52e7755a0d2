// File-manager reveal through D-Bus FileManager1, with xdg-open on the folder as the fall-back.
#include "platform/reveal.hpp"

#include <gio/gio.h>

#include <string>

#include "platform/log.hpp"

namespace dz::platform {
namespace {

constexpr int kShowItemsTimeoutMs = 3000;

Result<> show_items(const std::string& uri) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string why = error != nullptr ? error->message : "no session bus";
    g_clear_error(&error);
    return fail(why);
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string why = error != nullptr ? error->message : "ShowItems failed";
    g_clear_error(&error);
    return fail(why);
  }
  g_variant_unref(reply);
  return {};
}

Result<> xdg_open(const std::filesystem::path& folder) {
  std::string arg = folder.string();
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), arg.data(), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    std::string why = error != nullptr ? error->message : "xdg-open failed";
    g_clear_error(&error);
    return fail(why);
  }
  return {};
}

}  // namespace

Result<> reveal_in_file_manager(const std::filesystem::path& path) {
  std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path);
  GFile* file = g_file_new_for_path(absolute.c_str());
  gchar* uri = g_file_get_uri(file);
  std::string uri_text = uri;
  g_free(uri);
  g_object_unref(file);

  auto shown = show_items(uri_text);
  if (shown) return {};
  DZ_DEBUG("dividavido_zavozaduzo::reveal", "FileManager1.ShowItems unavailable ({}), using xdg-open",
           shown.error().message());
  std::filesystem::path folder = absolute.has_parent_path() ? absolute.parent_path() : absolute;
  return xdg_open(folder);
}

}  // namespace dz::platform
