/*
 * Reports progress in two places, an event for the pages and the taskbar entry, and fails before
 * touching either when there is no main window. The taskbar sink is kept in the app's state, so
 * later calls reuse it.
 */
#include "src/core/progress.hpp"

#include <cmath>
#include <limits>

#include "platform/log.hpp"
#include "src/core/app_info.hpp"

namespace dz {
namespace {

std::shared_ptr<platform::TaskbarProgressSink> taskbar(shell::App& app) {
  auto s = app.state<TaskbarProgressState>();
  if (!s) {
    s = app.manage(std::make_shared<TaskbarProgressState>(
        TaskbarProgressState{platform::launcher_entry_progress(std::string(app_info::kIdentifier) + ".desktop")}));
  }
  return s->sink;
}

uint64_t saturating_u64(double p) {
  // Only called for p > 1; values past the range show the largest value.
  constexpr double kTwo64 = 18446744073709551616.0;
  // The cast is undefined from 2^64 upwards, infinity included.
  if (p >= kTwo64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(p);
}

}  // namespace

Result<> set_zavozaduzo_progress(shell::App& app, std::optional<double> progress) {
  if (!app.host().has_window("main")) return fail("get window");
  auto sink = taskbar(app);
  if (!progress) {
    // Removing the bar emits no event.
    return sink->set_progress({platform::TaskbarProgress::Status::None, 0});
  }
  const double p = *progress;
  DZ_DEBUG("dividavido_zavozaduzo::progress", "set_progress_bar {}", p);
  // JSON has no NaN or infinity, so those go out as null.
  app.emit("zavozaduzo_progress", std::isfinite(p) ? shell::Json(p) : shell::Json());
  // Values up to 1 leave the taskbar as it was: 0.5 only emits the event, while 42.7 also sets 42.
  if (p > 1) return sink->set_progress({platform::TaskbarProgress::Status::Unchanged, saturating_u64(p)});
  return {};
}

}  // namespace dz
