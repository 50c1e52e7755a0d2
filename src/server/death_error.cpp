/*
 * Picks the first explanation that exists for a failure, so the order of the checks is the
 * ranking. Only the branch that finds an exited process sets `died`.
 */
#include "src/server/death_error.hpp"

#include <fmt/format.h>

namespace dz::server {

std::string died_during_transcription_label() {
  return fmt::format("{} process died during transcription", kServerName);
}

ZavozaduzoFailure handoff_server_death_error(ServerState& state, const Error& error,
                                             const std::optional<ServerApiError>& api, bool with_causes) {
  if (api) return {api->code, api->message, false};
  if (auto exit = server_exit_error(state, died_during_transcription_label())) return {"internal_error", *exit, true};
  std::string tail;
  {
    // Taken after `server_exit_error` has returned, and scoped so that the lock is released before
    // the message is formatted from the copied tail.
    auto guard = state.lock();
    if (guard.server() && guard.server()->stderr_tail) tail = server_stderr_tail(*guard.server()->stderr_tail);
  }
  if (tail.empty()) return {"internal_error", error.message(), false};
  return {"internal_error",
          fmt::format("{}\n\n{} stderr: {}", with_causes ? error.chain(": ") : error.message(), kServerName, tail),
          false};
}

}  // namespace dz::server
