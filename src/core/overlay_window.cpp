#include "src/core/overlay_window.hpp"

#include <cmath>
#include <limits>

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

Result<bool> ensure_overlay_window(shell::App& app, const shell::WindowSpec& spec) {
  if (app.host().has_window(spec.label)) return false;
  if (auto r = app.host().create_window(spec); !r) return std::unexpected(r.error());
  return true;
}

int32_t saturate_to_int32(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return int32_t(v);
}

}  // namespace dz
