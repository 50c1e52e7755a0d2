// Anonymous usage events. A build with an analytics key creates one client per process; its
// events wait in memory until the exit or a console run ends, then leave in batches over HTTPS.
// A build without a key creates none and drops every event on entry.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace dz {

// The key and service URL a build carries; both empty in the default build.
struct AnalyticsSettings {
  std::string key;
  std::string url;
};

// Creates the process's client and fills the application slot, once; later calls and settings
// without a key or URL create nothing.
void start_analytics(shell::App& app, const AnalyticsSettings& settings);
// Whether the client exists, that is whether this build carries an analytics key.
bool has_analytics_client();

// Records an event; never fails and never waits for the network. Anything but an object as
// `props` counts as no properties.
void track_event(shell::App& app, std::string_view name, nlohmann::json props = nlohmann::json::object());
// Whether events may be recorded now: the opt-out variables, then "analytics_enabled" (absent
// means on). Nothing is cached.
bool is_analytics_enabled(const shell::App& app);
// The install identifier from the settings, made and saved on first need.
std::string resolve_install_id(const shell::App& app);

// Delivers the queued events until the queue is empty or `limit` has passed; a build without a
// key returns at once.
void flush_analytics(std::chrono::milliseconds limit);
// The exit-time delivery thread's body: a 2 s flush, then `done` is set.
void analytics_exit_flush(std::shared_ptr<std::promise<void>> done);

}  // namespace dz
