// Bringing the main window forward: a later launch, the tray icon and its menu all do it.
#pragma once

#include "shell/app.hpp"

namespace dz {

// Restores, shows and focuses the window "main", logging each failure and going on.
void show_main_window(shell::App& app);

}  // namespace dz
