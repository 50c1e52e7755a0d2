// The plugins the start needs, as pages call them ("plugin:NAME|cmd"): event, store, window, app,
// path, os, process, window-state, autostart and deep-link. They work on any Host.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/autostart.hpp"
#include "shell/store.hpp"

namespace dz::shell {

void register_event_plugin(App& app);
// The page side of the one settings store; every change reaches every window as "store://change"
// {path, key, value, exists}. `open_store` gives the shared store (opened at most once here).
void register_store_plugin(App& app, std::string file_name, std::function<Result<std::shared_ptr<Store>>()> open_store);
void register_window_plugin(App& app);
void register_app_plugin(App& app, std::string name, std::string version);
void register_path_plugin(App& app);
void register_os_plugin(App& app);
// `relaunch` ends this run and starts the program again with the same arguments.
void register_process_plugin(App& app, std::function<void()> relaunch);
void register_window_state_plugin(App& app);
void register_autostart_plugin(App& app, AutostartConfig config);
// "get_current": the links of `scheme` that the program was launched with, or null for none.
void register_deep_link_plugin(App& app, std::string scheme);
// The launch arguments (the program path first, skipped) that are links of `scheme`.
std::vector<std::string> deep_links_in(const std::vector<std::string>& argv, std::string_view scheme);

// The logical processor count the pages see (the web view's own value is capped at 8).
unsigned logical_processor_count();

}  // namespace dz::shell
