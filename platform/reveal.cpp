// File-manager reveal through D-Bus FileManager1, with xdg-open on the folder as the fall-back.
#include "platform/reveal.hpp"

#include <gio/gio.h>

#include <string>

#include "platform/glib_raii.hpp"
#include "platform/log.hpp"

namespace dz::platform {
namespace {

// The ShowItems call is synchronous, so this bounds the wait for its reply: a file manager that
// hangs for three seconds counts as a failure, and the xdg-open fallback runs.
constexpr int kShowItemsTimeoutMs = 3000;

Result<> show_items(const std::string& uri) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return fail(glib_message(error, "no session bus"));
  // The ^as format below reads this array up to its null entry, so the terminator must stay.
  const gchar* uris[] = {uri.c_str(), nullptr};
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
  if (reply == nullptr) return fail(glib_message(error, "ShowItems failed"));
  return {};
}

Result<> xdg_open(const std::filesystem::path& folder) {
  std::string arg = folder.string();
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), arg.data(), nullptr};
  g_autoptr(GError) error = nullptr;
  // Success means only that xdg-open was started; its exit code is not seen here.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error))
    return fail(glib_message(error, "xdg-open failed"));
  return {};
}

}  // namespace

Result<> reveal_in_file_manager(const std::filesystem::path& path) {
  // Made absolute first so that a bare name such as notes.txt has a parent: the fallback can then
  // open the working folder.
  std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path);
  g_autoptr(GFile) file = g_file_new_for_path(absolute.c_str());
  g_autofree gchar* uri = g_file_get_uri(file);
  const std::string uri_text = uri;

  auto shown = show_items(uri_text);
  if (shown) return {};
  DZ_DEBUG("dividavido_zavozaduzo::reveal", "FileManager1.ShowItems unavailable ({}), using xdg-open",
           shown.error().message());
  // /home/a/clip.wav opens /home/a, while /home/a/ with its trailing slash opens /home/a itself.
  std::filesystem::path folder = absolute.has_parent_path() ? absolute.parent_path() : absolute;
  return xdg_open(folder);
}

}  // namespace dz::platform
