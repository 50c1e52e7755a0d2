// The `zavozaduzo` command: one audio file to timed text through the running server, with live
// events, abort by id and one retry on the CPU after a failure on the GPU.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "src/server/death_error.hpp"
#include "src/server/events.hpp"
#include "src/server/state.hpp"
#include "src/server/transcription_request.hpp"

namespace dz {

struct ZavozaduzoResult {
  uint64_t processing_time_sec = 0;
  std::vector<server::TranscriptSegment> segments;
};

// What the CPU retry decision looks at after a failed attempt.
struct CpuRetryCheck {
  bool aborted = false;
  bool retry_used = false;
  bool server_present = false;
  bool model_loaded = false;
  bool gpu_enabled = false;
  ZavozaduzoFailure failure;
};
bool cpu_retry_allowed(const CpuRetryCheck& check);

// `aborted` is set by the run's abort listener, made before the run reached the worker pool.
std::expected<ZavozaduzoResult, ZavozaduzoFailure> run_transcription(shell::App& app,
                                                                     const server::ZavozaduzoOptions& options,
                                                                     const std::optional<std::string>& transcription_id,
                                                                     server::ServerState& state,
                                                                     const std::shared_ptr<std::atomic<bool>>& aborted);

shell::Json write_zavozaduzo_result(const ZavozaduzoResult& result);

}  // namespace dz
