// Anonymous usage events. This build carries no analytics key: every event is dropped.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

#include "shell/app.hpp"

namespace dz {

// Whether the build carries the analytics key and delivery settings.
inline constexpr bool kHasAnalyticsKey = false;

// Records an event; never fails and never waits for the network.
void track_event(shell::App& app, std::string_view name, nlohmann::json props = nlohmann::json::object());
// Delivers the queued events until the queue is empty or `limit` has passed.
void flush_analytics(std::chrono::milliseconds limit);

}  // namespace dz
