/*
 * Runs the app on a plain GLib main loop and fails window requests, as there are no windows. The
 * object must be built on the thread that later calls run, because the constructor records that
 * thread as the main one. Exit goes through the same posting as other main-thread work, and run
 * then returns the code it stored.
 */
#include "shell/glib_host.hpp"

namespace dz::shell {

namespace {
Result<> no_window(const std::string& label) { return fail("window not found: " + label); }
}  // namespace

void post_to_glib_main(std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  // On the thread that owns the context, fn runs at once, before this returns; from other threads
  // it is queued while the loop runs. The last callback frees the heap copy after the run.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        run_main_task(*static_cast<std::function<void()>*>(p));
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

GlibHost::GlibHost() : loop_(g_main_loop_new(nullptr, FALSE)), main_id_(std::this_thread::get_id()) {}
GlibHost::~GlibHost() { g_main_loop_unref(loop_); }

int GlibHost::run() {
  g_main_loop_run(loop_);
  return exit_code_;
}

void GlibHost::post_to_main(std::function<void()> fn) { post_to_glib_main(std::move(fn)); }
bool GlibHost::is_main_thread() const { return std::this_thread::get_id() == main_id_; }

Result<> GlibHost::create_window(const WindowSpec&) { return fail("console mode has no windows"); }
Result<> GlibHost::window_op(const std::string& label, WindowOp) { return no_window(label); }
Result<bool> GlibHost::window_visible(const std::string& label) const {
  return std::unexpected(no_window(label).error());
}
Result<> GlibHost::set_window_geometry(const std::string& label, const WindowGeometry&) { return no_window(label); }
Result<> GlibHost::set_window_theme(const std::string& label, const std::optional<std::string>&) {
  return no_window(label);
}
Result<std::string> GlibHost::window_theme(const std::string& label) const {
  return std::unexpected(no_window(label).error());
}
Result<> GlibHost::set_close_intercept(const std::string& label, bool) { return no_window(label); }

void GlibHost::exit(int code) {
  post_to_main([this, code] {
    // The first exit wins. Setting the flag before the events also stops an exit called by one of
    // their handlers from starting over.
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    if (app_) {
      app_->run_event(RunEvent::ExitRequested);
      app_->run_event(RunEvent::Exit);
    }
    g_main_loop_quit(loop_);
  });
}

}  // namespace dz::shell
