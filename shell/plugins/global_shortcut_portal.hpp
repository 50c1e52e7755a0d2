// Global shortcuts on Wayland through the desktop's GlobalShortcuts portal
// (org.freedesktop.portal.GlobalShortcuts): the desktop owns the keys, binds ours in a session and
// reports each press and release as Activated and Deactivated. KDE Plasma offers it; GNOME does not.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "shell/app.hpp"
#include "shell/plugins/accelerator.hpp"

namespace dz::shell::plugins {

// The accelerator as the XDG shortcuts format writes a trigger: "CTRL+SHIFT+r", "LOGO+space".
std::string portal_trigger(const Accelerator& acc);

class PortalShortcuts {
 public:
  using Done = std::function<void(Result<>)>;
  explicit PortalShortcuts(App& app);
  ~PortalShortcuts();
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  // Binds the shortcuts (with `description` shown in the desktop's settings) for the window
  // `label`; `done` runs on the portal's thread once the desktop has answered.
  void add(std::vector<std::string> texts, std::string label, std::string description, Done done);
  // Lets the shortcuts go (all of them with `all`); `done` runs once the desktop has them back.
  void remove(std::vector<std::string> texts, Done done, bool all = false);
  // Gives every shortcut back and waits (a little) for it: the program is ending.
  void remove_all();
  bool registered(const std::string& text);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace dz::shell::plugins
