/*
 * Describes and creates the small floating windows and lets their pages ask for a height. An owner
 * builds a spec, passes it to ensure_overlay_window and registers a fit under the same label; the
 * page's fit_small_window call then finds that fit by the label of the calling window. The fits
 * live in the app's state behind a mutex.
 */
#include "src/core/overlay_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "src/core/app_info.hpp"
#include "src/core/dispatch.hpp"

namespace dz {

namespace {

struct OverlayFits {
  std::mutex mutex;
  std::map<std::string, OverlayFit> by_label;
};

}  // namespace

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

int fitted_overlay_height(double asked, int base, const shell::MonitorInfo& monitor, int margin) {
  int upper = kOverlayMaxHeight;
  const auto work = monitor.work_area();
  if (work.height > 0 && monitor.scale > 0) {
    // The work area is in physical pixels and is scaled to logical ones first: height 600 at scale
    // 1.5 with margin 20 gives 400 - 40 = 360. Without a usable height or scale the fixed maximum
    // stands.
    upper = std::min(upper, int(std::floor(work.height / monitor.scale)) - 2 * margin);
  }
  // std::clamp needs its lower bound not above the upper one, so on a very low monitor `base` wins
  // over the work area.
  upper = std::max(upper, base);
  if (std::isnan(asked)) return base;
  // Rounding up keeps a fraction of a pixel from cutting the content: 200.2 gives 201. An infinite
  // ask ends at the upper bound.
  return int(std::clamp(std::ceil(asked), double(base), double(upper)));
}

void register_overlay_fit(shell::App& app, const std::string& label, OverlayFit fit) {
  auto fits = app.manage(std::make_shared<OverlayFits>());
  std::lock_guard lock(fits->mutex);
  fits->by_label[label] = std::move(fit);
}

int32_t saturate_to_int32(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  // Converting a double outside the range is undefined, so both ends are settled before the cast:
  // 2147483647.6 rounds to 2147483648 and gives 2147483647.
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return int32_t(v);
}

DZ_COMMANDS(register_overlay_window_commands) {
  table.sync("fit_small_window", [](cmd::App& app, const cmd::Args& args, const shell::Invocation& call) -> cmd::Reply {
    DZ_ARG(height, double, "height");
    OverlayFit fit;
    if (auto fits = app.state<OverlayFits>()) {
      std::lock_guard lock(fits->mutex);
      // The fit is copied and called after the lock is released, so a fit that registers another
      // one doesn't deadlock.
      if (auto it = fits->by_label.find(call.window()); it != fits->by_label.end()) fit = it->second;
    }
    if (!fit) return cmd::text_error("fit_small_window is not allowed for window " + call.window());
    if (auto r = fit(app, height); !r) return cmd::text_error(r.error());
    return shell::Json();
  });
}

}  // namespace dz
