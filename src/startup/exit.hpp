// The exit sequence, run for the exit request and for the exit itself.
#pragma once

#include "shell/app.hpp"

namespace dz {

void on_run_event(shell::App& app, shell::RunEvent event);

}  // namespace dz
