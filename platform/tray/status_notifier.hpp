// A tray icon as the free desktops show one: a StatusNotifierItem on the session bus, registered
// with the org.kde.StatusNotifierWatcher, its menu exported through com.canonical.dbusmenu.
// GDBus delivers the item's calls and dbusmenu runs its idles on the GLib default main context;
// every operation here runs on the thread that runs that context, whichever thread asks for it,
// and the handlers are called there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace dz::platform::tray {

struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;  // ARGB32 in network byte order, row by row
};

// Straight RGBA rows to the item's pixmap form.
Pixmap pixmap_from_rgba(int width, int height, const uint8_t* rgba);

struct MenuEntry {
  std::string id;
  std::string text;
};

struct TrayIconSpec {
  std::string id;
  std::string title;
  std::string tooltip;
  std::string icon_name;  // a theme icon name; hosts that lack it use the pixmaps
  std::vector<Pixmap> pixmaps;
  std::vector<MenuEntry> menu;
};

enum class ClickKind { LeftUp, Other };

// Why there is no icon to show: nothing on the bus would show it.
inline constexpr std::string_view kNoWatcher =
    "no StatusNotifierWatcher on the session bus: this desktop shows no tray icons";

class TrayIcon {
 public:
  using MenuHandler = std::function<void(const std::string& id)>;
  using ClickHandler = std::function<void(ClickKind)>;
  // Whether a StatusNotifierWatcher holds the icon, each time that changes.
  using ShownHandler = std::function<void(bool shown)>;

  // Fails when the session bus has no StatusNotifierWatcher: nothing would show the icon.
  static Result<std::unique_ptr<TrayIcon>> create(TrayIconSpec spec, MenuHandler on_menu, ClickHandler on_click,
                                                  ShownHandler on_shown = {});
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Replaces the menu entries; the hosts are told the layout changed.
  Result<> set_menu(const std::vector<MenuEntry>& entries);
  // The item's bus name, as registered with the watcher.
  const std::string& bus_name() const;
  // False from the moment the watcher leaves the bus until one takes the icon again.
  bool shown() const;

  struct Impl;

 private:
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dz::platform::tray
