// The page side of the bridge, injected into the top frame of every page before its own scripts:
// `window.__DZ_BRIDGE__` with invoke, listen and emit.
#pragma once

#include <string>
#include <string_view>

namespace dz::shell {

inline constexpr const char* kBridgeHandler = "dz";

// `token` is a per-view secret kept inside the script's closure: a message without it (from a
// frame that did not get the script) is not answered.
std::string bridge_script(std::string_view token);

// The script that hands one event to the page's listeners.
std::string event_delivery_script(std::string_view token, std::string_view event_json, std::string_view payload_json);

}  // namespace dz::shell
