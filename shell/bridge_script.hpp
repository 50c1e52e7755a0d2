// The page side of the bridge, injected into the top frame of every page before its own scripts:
// `window.__DZ_BRIDGE__` with invoke, listen and emit.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace dz::shell {

inline constexpr const char* kBridgeHandler = "dz";

// `token` is a per-view secret kept inside the script's closure: a message without it (from a
// frame that did not get the script) is not answered.
std::string bridge_script(std::string_view token);

// The text that answers one page call, read back by the bridge script: "s" and the string itself
// for a string answer (no escaping, no parse: project files are megabytes), "j" and JSON for any
// other answer, "e" and JSON for an error. A string that is not valid UTF-8 (or holds a NUL) goes
// as JSON, its bad bytes replaced.
std::string bridge_reply_text(bool ok, const nlohmann::json& value);

// The script that hands one event to the page's listeners.
std::string event_delivery_script(std::string_view token, std::string_view event_json, std::string_view payload_json);

}  // namespace dz::shell
