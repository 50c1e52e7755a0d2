// The events the web view may report, and the properties it may attach to each. The page does not
// decide what leaves the machine: anything not listed here is dropped.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace dz::analytics {

// The listed properties of `props` whose values pass their test, or nullopt when `name` is not an
// allowed event. Non-object `props` give an empty object.
std::optional<nlohmann::json> filter_webview_event(std::string_view name, const nlohmann::json& props);

}  // namespace dz::analytics
