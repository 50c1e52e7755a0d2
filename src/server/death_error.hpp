// How a failed transcription request or event stream is told to the caller: the server's own
// error answer as it stands, else how the server died, else the failure with the server's stderr.
#pragma once

#include <optional>
#include <string>

#include "platform/error.hpp"
#include "src/server/metadata.hpp"
#include "src/server/state.hpp"

namespace dz {

struct ZavozaduzoFailure {
  std::string code;
  std::string message;
  bool died = false;  // the server process was found to have exited
};

namespace server {

// The label of a death during a transcription, for `server_exit_error`.
std::string died_during_transcription_label();

// `with_causes`: the stderr form carries the failure's whole chain, not only its outermost message.
ZavozaduzoFailure handoff_server_death_error(ServerState& state, const Error& error,
                                             const std::optional<ServerApiError>& api, bool with_causes = true);

}  // namespace server
}  // namespace dz
