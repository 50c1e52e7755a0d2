// What the main window learns of the phone endpoint: "handoff_activity" and "handoff_paired".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "src/handoff/pairing_store.hpp"
#include "src/server/events.hpp"

namespace dz::handoff {

struct HandoffActivity {
  std::string state;  // ready, error, receiving, loading_model, transcribing, done
  std::optional<std::string> message;
  std::optional<std::string> saved_path;
  std::optional<std::string> name;
  std::optional<std::vector<server::TranscriptSegment>> segments;
  std::optional<std::string> language;
  std::optional<std::string> model_path;
};

shell::Json write_handoff_activity(const HandoffActivity& activity);
Result<> emit_handoff_activity(shell::App& app, const HandoffActivity& activity);
// Never fails: a failure is logged.
void emit_handoff_state(shell::App& app, std::string state, std::optional<std::string> message = std::nullopt);
void emit_handoff_paired(shell::App& app, const std::string& pairing_id, const DeviceSummary& device);

}  // namespace dz::handoff
