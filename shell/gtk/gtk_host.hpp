// The windows of the program: GTK 3 windows holding WebKitGTK views, the "app" scheme that serves
// the embedded front end, the page bridge and the delivery of events to the pages.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/app.hpp"

typedef struct _GtkWidget GtkWidget;

namespace dz::shell::gtk {

struct GtkHostConfig {
  std::string product_name;
  std::string version;
  // The embedded file at exactly this path ("/index.html"), decoded; none when absent.
  std::function<std::optional<std::string>(const std::string& path)> get_asset;
  // The Content-Security-Policy header of one served page.
  std::function<std::string(const std::string& page_path)> csp_for_page;
  // JSON text for the entry page of the window with this label, served in it as a "dz-boot" data
  // block (see with_boot_block); none: the page is served as it is.
  std::function<std::optional<std::string>(const std::string& label)> page_boot;
  // Asked before every navigation and frame load; false cancels it.
  std::function<bool(const std::string& uri)> navigation_guard;
  // Every view is automation-controlled, for WebKitWebDriver (end-to-end tests only).
  bool automation = false;
  // False: the views paint without compositing (WebKit's hardware acceleration policy "never").
  // Unset: compositing only where the machine has a GPU render node (see has_render_node).
  std::optional<bool> gpu_compositing;
  std::optional<std::filesystem::path> window_state_file;
  std::optional<std::filesystem::path> web_data_dir;
  std::optional<std::filesystem::path> web_cache_dir;
  // The window icon as PNG files of several sizes; the window manager picks the size it shows.
  std::vector<std::span<const unsigned char>> window_icons;
  // Called on the main thread for each new web view, before its page loads.
  std::function<void(GtkWidget* view, const std::string& label)> on_view_created;
};

// True when the folder (normally /dev/dri) holds a GPU render node (renderD*).
bool has_render_node(const std::filesystem::path& dri_dir);
// The content type of a served file, by its extension.
std::string content_type_for(const std::string& path);
// The asset keys tried for a request path, in order: the path, ".html" added, "/index.html" added,
// then the entry page.
std::vector<std::string> asset_candidates(const std::string& request_path);
// The entry page with `json` in a data block `<script type="application/json" id="dz-boot">`
// before its head ends. A data block is never run, so the page's script policy stays as it is.
std::string with_boot_block(std::string html, const std::string& json);

class GtkHost final : public Host {
 public:
  // Call on the main thread, after gtk_init.
  explicit GtkHost(GtkHostConfig config);
  ~GtkHost() override;

  // The app whose commands and events the pages reach; set once before the loop runs.
  void attach(App* app);
  // Runs the GTK main loop until exit; returns the exit code.
  int run();
  // True once run() has returned: calls that need the main thread fail from then on.
  bool loop_ended() const;

  void post_to_main(std::function<void()> fn) override;
  bool is_main_thread() const override;
  void send_event(const std::optional<std::string>& label, const std::string& event, const Json& payload) override;
  Result<> create_window(const WindowSpec& spec) override;
  bool has_window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;
  Result<> window_op(const std::string& label, WindowOp op) override;
  Result<bool> window_visible(const std::string& label) const override;
  Result<> set_window_geometry(const std::string& label, const WindowGeometry& g) override;
  Result<std::optional<MonitorInfo>> monitor_at_cursor() const override;
  Result<std::optional<std::pair<int, int>>> window_position(const std::string& label) const override;
  Result<> move_window(const std::string& label, int x, int y) override;
  Result<> resize_window(const std::string& label, int width, int height) override;
  void exit(int code) override;
  Result<> set_window_theme(const std::string& label, const std::optional<std::string>& theme) override;
  Result<std::string> window_theme(const std::string& label) const override;
  Result<> set_close_intercept(const std::string& label, bool on) override;
  void page_listen(const std::string& label, const std::string& event, bool on) override;
  Result<> save_window_state() override;
  Result<> restore_window_state(const std::string& label) override;

  // The WebKitGTK version, "major.minor.micro".
  static std::string webview_version();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace dz::shell::gtk
