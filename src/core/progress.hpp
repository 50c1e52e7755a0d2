// The transcription progress indicator: the "zavozaduzo_progress" event and the main window's
// taskbar bar.
#pragma once

#include <memory>
#include <optional>

#include "platform/launcher_entry.hpp"
#include "shell/app.hpp"

namespace dz {

// The taskbar seam the indicator writes to; registered on first use unless a test did it before.
struct TaskbarProgressState {
  std::shared_ptr<platform::TaskbarProgressSink> sink;
};

// A value emits the event and, above 1, sets the taskbar value; none removes the bar.
Result<> set_zavozaduzo_progress(shell::App& app, std::optional<double> progress);

}  // namespace dz
