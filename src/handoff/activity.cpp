/*
 * Builds the payloads for the main window's two handoff events and sends them. Each payload is
 * first written out as text on trial, and one that cannot be written is not sent.
 */
#include "src/handoff/activity.hpp"

#include "src/core/error.hpp"

namespace dz::handoff {

shell::Json write_handoff_activity(const HandoffActivity& a) {
  // The page finds "state" and "message" in every payload, with null for no message. The other
  // keys are left out when unset, so an empty segment list, sent as [], differs from no list.
  shell::Json out{{"state", a.state}, {"message", a.message ? shell::Json(*a.message) : shell::Json()}};
  if (a.saved_path) out["savedPath"] = *a.saved_path;
  if (a.name) out["name"] = *a.name;
  if (a.segments) {
    shell::Json list = shell::Json::array();
    for (const auto& s : *a.segments) list.push_back(server::write_transcript_segment(s));
    out["segments"] = std::move(list);
  }
  if (a.language) out["language"] = *a.language;
  if (a.model_path) out["modelPath"] = *a.model_path;
  return out;
}

Result<> emit_handoff_activity(shell::App& app, const HandoffActivity& activity) {
  shell::Json payload = write_handoff_activity(activity);
  // The page receives JSON text: a payload that cannot be written as such is refused here.
  try {
    (void)payload.dump();
  } catch (const std::exception& e) {
    return fail("failed to encode handoff_activity", Error(e.what()));
  }
  app.emit_to("main", "handoff_activity", payload);
  return {};
}

// For callers with nobody to report to: the Result of the send ends in log_error.
void emit_handoff_state(shell::App& app, std::string state, std::optional<std::string> message) {
  log_error(emit_handoff_activity(app, HandoffActivity{.state = std::move(state), .message = std::move(message)}));
}

void emit_handoff_paired(shell::App& app, const std::string& pairing_id, const DeviceSummary& device) {
  shell::Json payload{{"pairingId", pairing_id}, {"device", write_device_summary(device)}};
  try {
    (void)payload.dump();
  } catch (const std::exception& e) {
    // The caller has no result to test, so a payload that cannot be written is logged and the
    // event dropped.
    log_error(Error("failed to encode handoff_paired", Error(e.what())));
    return;
  }
  app.emit_to("main", "handoff_paired", payload);
}

}  // namespace dz::handoff
