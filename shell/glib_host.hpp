// The host of console mode: a GLib main loop on the main thread and no windows, so console
// launches work on a machine without a display.
#pragma once

#include <glib.h>

#include <thread>

#include "shell/app.hpp"

namespace dz::shell {

class GlibHost final : public Host {
 public:
  GlibHost();
  ~GlibHost() override;
  void attach(App* app) { app_ = app; }
  // Runs the loop until exit; returns the exit code.
  int run();

  void post_to_main(std::function<void()> fn) override;
  bool is_main_thread() const override;
  void send_event(const std::optional<std::string>&, const std::string&, const Json&) override {}
  Result<> create_window(const WindowSpec& spec) override;
  bool has_window(const std::string&) const override { return false; }
  std::vector<std::string> window_labels() const override { return {}; }
  Result<> window_op(const std::string& label, WindowOp) override;
  Result<bool> window_visible(const std::string& label) const override;
  Result<> set_window_geometry(const std::string& label, const WindowGeometry&) override;
  void exit(int code) override;
  Result<> set_window_theme(const std::string& label, const std::optional<std::string>&) override;
  Result<std::string> window_theme(const std::string& label) const override;
  Result<> set_close_intercept(const std::string& label, bool) override;

 private:
  App* app_ = nullptr;
  GMainLoop* loop_;
  std::thread::id main_id_;
  int exit_code_ = 0;
  bool exiting_ = false;
};

// Posts `fn` to the default GLib main context.
void post_to_glib_main(std::function<void()> fn);

}  // namespace dz::shell
