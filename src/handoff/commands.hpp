// The handoff commands' bodies and the status they answer.
#pragma once

#include <optional>
#include <string>

#include "src/core/dispatch.hpp"

namespace dz::handoff {

// PWA_ORIGIN when set to something other than blanks, else the built-in pairing page.
std::string pairing_origin();
// "<origin without trailing slashes>/#<endpoint id>:<invitation code>"
std::string pairing_url(const std::string& endpoint_id, const std::string& invitation_token);
// `HandoffStatus`; null id, address and pairing id while stopped.
Result<shell::Json> load_pairing_config(shell::App& app, const std::optional<std::string>& endpoint_id);

cmd::Reply handoff_start(shell::App& app);
cmd::Reply handoff_stop(shell::App& app);
cmd::Reply handoff_status(shell::App& app);
cmd::Reply handoff_regenerate_token(shell::App& app);
// One device by id, or every device (and a new code) without one.
cmd::Reply handoff_revoke(shell::App& app, const std::optional<std::string>& device_id);

}  // namespace dz::handoff
