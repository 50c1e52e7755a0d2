/*
 * Asks for focus last, after the window is restored and shown, and does nothing when there is no
 * main window.
 */
#include "src/core/show_main_window.hpp"

#include "src/core/error.hpp"

namespace dz {

void show_main_window(shell::App& app) {
  auto& host = app.host();
  if (!host.has_window("main")) return;
  for (auto op : {shell::WindowOp::Unminimize, shell::WindowOp::Show, shell::WindowOp::Focus}) {
    if (auto r = host.window_op("main", op); !r) log_error(r.error());
  }
}

}  // namespace dz
