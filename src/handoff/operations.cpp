// "pair": a phone's credential stored against the invitation code; "capabilities": what the
// desktop's chosen model can do, without starting the server or loading anything.
#include <fmt/format.h>

#include "platform/log.hpp"
#include "src/analytics/analytics.hpp"
#include "src/handoff/activity.hpp"
#include "src/handoff/pairing_store.hpp"
#include "src/handoff/protocol.hpp"
#include "src/handoff/transcribe.hpp"
#include "src/server/metadata.hpp"
#include "src/server/state.hpp"
#include "src/settings/config.hpp"

namespace dz::handoff {

namespace {

constexpr const char* kOperationsTarget = "dividavido_zavozaduzo::handoff";
namespace fs = std::filesystem;

}  // namespace

// Checks, adds and changes the code within one configuration update, and every refusal returns
// before anything is altered. A code is therefore good for one new phone: the next one needs the
// code that replaced it.
HandoffResult<> pair_phone(const HandoffHandler& handler, RequestStream& stream, const HandoffHeader& header) {
  if (!header.device_token) return handoff_fail("invalid_request", "Missing device credential");
  const std::string& credential = *header.device_token;
  auto paired = update_pairing_config(*handler.app, [&](PairingConfig& config) -> Result<DeviceSummary> {
    if (!is_hex(credential, 32)) return fail("Invalid phone credential");
    // Only this hash is stored, never the credential, so a known phone is recognised by hashing
    // what it sends.
    const std::string hash = sha256_hex(credential);
    // Known phones are accepted before the code is looked at. A phone that missed the first answer
    // can repeat its request although its code has been replaced meanwhile, and it also gets
    // through when the list is full.
    for (const auto& d : config.devices)
      if (constant_time_eq(d.token_hash, hash)) return summary_of(d);
    if (!is_hex(header.token, 32) || !constant_time_eq(header.token, config.invitation_token))
      return fail("This pairing code is no longer valid. Scan a new code from Dividavido Zavozaduzo.");
    // The code has been shown for scanning, so it must not double as the phone's lasting
    // credential.
    if (credential == header.token) return fail("Phone credential must differ from its pairing code");
    if (config.devices.size() >= kMaxDevices)
      return fail("Too many paired phones. Revoke a phone before pairing another.");
    DeviceCredential device;
    // Revocation picks devices by id, so a second device with the same id would be removed along
    // with the first.
    do {
      device.id = random_hex_token();
    } while (std::any_of(config.devices.begin(), config.devices.end(),
                         [&](const DeviceCredential& d) { return d.id == device.id; }));
    device.name = normalize_device_name(header.device_name.value_or("Phone"));
    device.paired_at = rfc3339_utc_now();
    device.token_hash = hash;
    config.devices.push_back(device);
    (void)rotate_invitation_token(config);
    return summary_of(device);
  });
  if (!paired) return handoff_fail("pairing_failed", paired.error().message());
  auto sent = send_handoff_event(stream, phone_event::Paired{paired->id});
  // The pairing is stored either way; the window hears of it even when the phone did not.
  emit_handoff_paired(*handler.app, sha256_hex(header.token), *paired);
  return sent;
}

// Every early answer sends `caps` as it stands, with its initial values, so a stopped server or a
// missing model is a normal reply to the phone and not an error.
HandoffResult<> report_capabilities(const HandoffHandler& handler, RequestStream& stream) {
  shell::App& app = *handler.app;
  phone_event::Capabilities caps;
  // The lambda holds `caps` by reference: what is filled in further down is part of the final
  // answer.
  auto answer = [&]() -> HandoffResult<> {
    track_event(app, "handoff_capabilities", nlohmann::json{{"model_loaded", caps.model_loaded}});
    return send_handoff_event(stream, caps);
  };
  std::shared_ptr<server::HttpClient> client;
  std::string base_url;
  if (auto state = server::server_state(app); state) {
    // The client and the address are copied under the lock, which ends with this block. The
    // request below then runs without holding up other users of the server state, and the shared
    // pointer keeps the client alive.
    auto guard = (*state)->lock();
    if (guard.server()) {
      client = guard.server()->client;
      base_url = guard.server()->base_url();
    }
  }
  if (!client) {
    DZ_DEBUG(kOperationsTarget, "handoff capabilities: server is not running");
    return answer();
  }
  const auto settings = read_handoff_model_settings(app);
  if (!settings.model_path) {
    DZ_DEBUG(kOperationsTarget, "handoff capabilities: no model selected in {}", kConfigFileName);
    return answer();
  }
  std::error_code ec;
  if (!fs::is_regular_file(*settings.model_path, ec)) {
    DZ_WARN(kOperationsTarget, "handoff capabilities: selected model {} does not exist", *settings.model_path);
    return answer();
  }
  auto metadata =
      stream.run_blocking<Result<server::ModelMetadata>>(app, [client, base_url, path = *settings.model_path] {
        return server::request_model_metadata(base_url, *client, path);
      });
  // Two results are nested. An empty outer one means the job did not run and ends the request
  // through not_run; an error in the inner one means the metadata could not be read and still gets
  // the plain answer.
  if (!metadata) return not_run(stream);
  if (!*metadata) {
    DZ_WARN(kOperationsTarget, "handoff could not read model capabilities: {}", metadata->error().message());
    return answer();
  }
  // Set only once the metadata has been read. It tells the phone that a usable model is chosen,
  // not that this call loaded one.
  caps.model_loaded = true;
  const auto name = fs::path(*settings.model_path).filename();
  if (!name.empty()) caps.model_name = name.string();
  caps.languages = (*metadata)->capabilities.languages;
  caps.language_detection = (*metadata)->capabilities.language_detection;
  caps.translation = (*metadata)->capabilities.translation;
  return answer();
}

}  // namespace dz::handoff
