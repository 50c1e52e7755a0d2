// The handoff commands: start, stop, status, a new code and revocations. Each answers the
// status (stop answers null) while it still holds the slot's lock.
#include <fmt/format.h>

#include <cstdlib>

#include "context/pairing_origin.hpp"
#include "platform/log.hpp"
#include "src/analytics/analytics.hpp"
#include "src/core/dispatch.hpp"
#include "src/core/error.hpp"
#include "src/handoff/commands.hpp"
#include "src/handoff/pairing_store.hpp"
#include "src/handoff/runtime.hpp"

namespace dz::handoff {

namespace {

constexpr const char* kCommandsTarget = "dividavido_zavozaduzo::handoff";

// nlohmann's dump throws on a string that is not valid UTF-8, so a trial dump serves as the test.
bool valid_utf8(std::string_view s) {
  try {
    (void)nlohmann::json(std::string(s)).dump();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

cmd::Reply status_reply(shell::App& app, const std::optional<std::string>& endpoint_id) {
  auto status = load_pairing_config(app, endpoint_id);
  if (!status) return cmd::command_error(CommandError{"internal_error", status.error().message()});
  return *status;
}

// Runs `body` with the slot locked.
template <class F>
cmd::Reply with_slot(shell::App& app, F&& body) {
  // Declared before the lock so that it outlives it: the mutex is part of the runtime and must
  // still exist when the guard lets go. The reply is complete before the unlock, so no other
  // command can change the slot between an action and the status it answers.
  auto runtime = handoff_runtime(app);
  std::lock_guard lock(runtime->lock);
  return body(*runtime);
}

std::optional<std::string> running_id(const HandoffRuntime& r) {
  return r.state ? std::optional(r.state->endpoint_id) : std::nullopt;
}

}  // namespace

std::string pairing_origin() {
  if (const char* env = std::getenv("PWA_ORIGIN")) {
    // The value ends up in a JSON reply, which cannot carry bytes that are not UTF-8; such a value
    // is ignored like a blank one. Blanks around other text are not trimmed.
    const std::string_view v(env);
    if (valid_utf8(v) && v.find_first_not_of(" \t\r\n\f\v") != std::string_view::npos) return std::string(v);
  }
  return std::string(context::kPairingPageOrigin);
}

// Two closing slashes on the origin are both dropped before the single one is added. The id and
// the code follow the "#", and browsers do not send that part of an address to the web server.
std::string pairing_url(const std::string& endpoint_id, const std::string& invitation_token) {
  std::string origin = pairing_origin();
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return fmt::format("{}/#{}:{}", origin, endpoint_id, invitation_token);
}

Result<shell::Json> load_pairing_config(shell::App& app, const std::optional<std::string>& endpoint_id) {
  struct Snapshot {
    std::vector<DeviceSummary> devices;
    std::string token;
  };
  // The snapshot holds copies, so nothing refers to the configuration once the update call has
  // ended. Devices are reduced to summaries here.
  auto snap = update_pairing_config(app, [](PairingConfig& c) -> Result<Snapshot> {
    Snapshot s{{}, c.invitation_token};
    for (const auto& d : c.devices) s.devices.push_back(summary_of(d));
    return s;
  });
  if (!snap) return std::unexpected(snap.error());
  shell::Json devices = shell::Json::array();
  for (const auto& d : snap->devices) devices.push_back(write_device_summary(d));
  shell::Json status{{"enabled", endpoint_id.has_value()},
                     {"endpointId", nullptr},
                     {"pairingUrl", nullptr},
                     {"pairingId", nullptr},
                     {"devices", std::move(devices)}};
  if (endpoint_id) {
    status["endpointId"] = *endpoint_id;
    status["pairingUrl"] = pairing_url(*endpoint_id, snap->token);
    // The hash stands for the current code. The paired event carries the hash of the code the
    // phone sent, so the page can tell whether the code it shows was the one used.
    status["pairingId"] = sha256_hex(snap->token);
  }
  return status;
}

// Starting twice is harmless: with an endpoint in the slot only the status is answered. When the
// start fails, neither the setting nor the slot is changed.
cmd::Reply handoff_start(shell::App& app) {
  return with_slot(app, [&](HandoffRuntime& rt) -> cmd::Reply {
    if (!rt.state) {
      auto started = start_handoff_endpoint(app);
      if (!started) return cmd::command_error(CommandError{"internal_error", started.error().message()});
      DZ_INFO(kCommandsTarget, "handoff started: {}", (*started)->endpoint_id);
      track_event(app, "handoff_enabled");
      persist_handoff_enabled(app, true);
      // The move empties `started`, so the log line that reads the endpoint id has to come before
      // it. If the status below fails, the caller sees an error although the endpoint is running.
      rt.state = std::move(*started);
    }
    return status_reply(app, rt.state->endpoint_id);
  });
}

cmd::Reply handoff_stop(shell::App& app) {
  return with_slot(app, [&](HandoffRuntime& rt) -> cmd::Reply {
    // The setting is cleared and the stop counted even when nothing runs.
    persist_handoff_enabled(app, false);
    ++rt.stops;
    auto state = std::move(rt.state);
    if (!state) return shell::Json();
    // Still under the slot's lock, so a start that arrives now waits until this call has returned.
    shutdown_handoff_router(std::move(state));
    DZ_INFO(kCommandsTarget, "handoff stopped");
    track_event(app, "handoff_disabled");
    return shell::Json();
  });
}

cmd::Reply handoff_status(shell::App& app) {
  return with_slot(app, [&](HandoffRuntime& rt) { return status_reply(app, running_id(rt)); });
}

// Works while the endpoint is stopped too. The status is read anew after the update, so when the
// endpoint runs, the address answered already holds the new code.
cmd::Reply handoff_regenerate_token(shell::App& app) {
  return with_slot(app, [&](HandoffRuntime& rt) -> cmd::Reply {
    auto r = update_pairing_config(app, [](PairingConfig& c) -> Result<> {
      (void)rotate_invitation_token(c);
      return {};
    });
    if (!r) return cmd::command_error(CommandError{"internal_error", r.error().message()});
    track_event(app, "handoff_pairing_regenerated", nlohmann::json{{"was_running", rt.state != nullptr}});
    return status_reply(app, running_id(rt));
  });
}

cmd::Reply handoff_revoke(shell::App& app, const std::optional<std::string>& device_id) {
  return with_slot(app, [&](HandoffRuntime& rt) -> cmd::Reply {
    auto r = update_pairing_config(app, [&](PairingConfig& c) -> Result<> {
      if (device_id) {
        // An id that matches no device removes nothing and still counts as success, so a repeated
        // revocation does no harm.
        std::erase_if(c.devices, [&](const DeviceCredential& d) { return d.id == *device_id; });
      } else {
        // Revoking everything also changes the code, or a removed phone could pair again with the
        // one it had seen. Revoking a single device leaves the code as it is.
        c.devices.clear();
        (void)rotate_invitation_token(c);
      }
      return {};
    });
    if (!r) return cmd::command_error(CommandError{"internal_error", r.error().message()});
    // Comes after the update has succeeded, so whoever reacts by reading the configuration again
    // finds the shortened list.
    if (rt.state) rt.state->authorization_changes->bump();
    return status_reply(app, running_id(rt));
  });
}

}  // namespace dz::handoff

namespace dz {

DZ_COMMANDS(register_handoff_commands) {
  using handoff::handoff_revoke;
  table.async("handoff_start",
              [](cmd::App& app, const cmd::Args&, const shell::Invocation&) { return handoff::handoff_start(app); });
  table.async("handoff_stop",
              [](cmd::App& app, const cmd::Args&, const shell::Invocation&) { return handoff::handoff_stop(app); });
  table.async("handoff_status",
              [](cmd::App& app, const cmd::Args&, const shell::Invocation&) { return handoff::handoff_status(app); });
  table.async("handoff_regenerate_token", [](cmd::App& app, const cmd::Args&, const shell::Invocation&) {
    return handoff::handoff_regenerate_token(app);
  });
  table.async("handoff_revoke_all", [](cmd::App& app, const cmd::Args&, const shell::Invocation&) {
    return handoff_revoke(app, std::nullopt);
  });
  table.async("handoff_revoke_device",
              [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
                DZ_ARG(device_id, std::string, "deviceId");
                // Whatever string the page sends is taken as an id, even an empty one, so this
                // command cannot slip into the branch that revokes every device.
                return handoff_revoke(app, device_id);
              });
}

}  // namespace dz
