// The one loop that sends a transcription to the server and reads its events, shared by the
// desktop's command and the phone: the wait for a busy server's slot, the abort, the kill of a
// hung server, and a failure told as the server's error, its death or the failure itself.
#pragma once

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/server/death_error.hpp"
#include "src/server/events.hpp"
#include "src/server/http_client.hpp"
#include "src/server/state.hpp"
#include "src/server/transcription_request.hpp"

namespace dz::server {

// What a caller does with the events; answering false stops the reading (the caller's own
// failure, kept by the caller).
class StreamConsumer {
 public:
  virtual ~StreamConsumer() = default;
  virtual bool stage(const std::string&) { return true; }
  virtual bool progress(int32_t) { return true; }
  virtual bool segment(TranscriptSegment) { return true; }
  virtual void result(std::string) {}
};

struct StreamTarget {
  std::shared_ptr<HttpClient> client;
  std::string base_url;
  std::optional<pid_t> pid;  // the process asked: only it is killed when it hangs
};

// The present server's client, address and process; none without a server.
std::optional<StreamTarget> stream_target(ServerState& state);

struct StreamRun {
  std::function<bool()> interrupted;  // the user's abort, the phone's revocation
  bool with_causes = false;           // a failure's text with its whole chain of causes
  const char* log_target = "dividavido_zavozaduzo::cmd::transcribe";
  const char* stream_error_prefix = "stream error: ";
};

enum class StreamEnd {
  Completed,    // a result arrived and the stream ended
  Interrupted,  // `interrupted` answered true
  Stopped,      // the consumer answered false
};

std::expected<StreamEnd, ZavozaduzoFailure> run_transcription_stream(ServerState& state, const StreamTarget& target,
                                                                     const ZavozaduzoOptions& options,
                                                                     const StreamRun& run, StreamConsumer& consumer);

}  // namespace dz::server
