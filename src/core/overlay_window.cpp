#include "src/core/overlay_window.hpp"

#include "src/core/app_info.hpp"

namespace dz {

shell::WindowSpec overlay_window_spec(shell::App& app, std::string label, std::string url, int width, int height) {
  shell::WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::move(url);
  spec.title = app_info::kProductName;
  spec.width = width;
  spec.height = height;
  spec.resizable = false;
  spec.decorations = false;
  spec.transparent = true;
  spec.shadow = false;
  spec.always_on_top = true;
  spec.all_workspaces = true;
  spec.skip_taskbar = true;
  spec.focus = false;
  spec.center = false;
  if (app.host().has_window("main")) spec.related_to = "main";
  return spec;
}

}  // namespace dz
