// Loading a speech model into the server, with the fall-backs to a lower CPU build after an
// illegal-instruction death and to the CPU after a failed GPU load.
#pragma once

#include <optional>
#include <string>

#include "shell/app.hpp"
#include "src/server/state.hpp"

namespace dz::server {

inline constexpr const char* kGpuFallback = "gpu_fallback";

struct LoadRequest {
  std::string model_path;
  std::optional<int32_t> gpu_device;
  uint32_t unload_timeout_minutes = 0;
  bool no_gpu = false;
};

// Called with the lock held. Sets `loaded_model` on success and clears it on failure, so a later
// CPU retry never reloads an older model than the one last asked for. A server that refuses the
// load because it is busy keeps its model; the error is then the server's own message.
Result<> send_load_model(ServerProcess& server, const std::string& model_path, std::optional<int32_t> gpu_device,
                         bool no_gpu);

// Holds the lock throughout. Answers the model path, or "gpu_fallback" after a CPU reload. A busy
// server (a transcription runs) is left alone: its refusal is answered, with no fall-back, and
// `refused_busy` (when given) says so.
Result<std::string> ensure_server_and_load_model(shell::App& app, ServerState& state, const LoadRequest& request,
                                                 bool* refused_busy = nullptr);

// Called with the lock held: a new server of the remembered CPU build, the model loaded with no_gpu.
Result<> reload_model_on_cpu(shell::App& app, ServerState::Guard& guard, const std::string& model_path,
                             std::optional<int32_t> gpu_device, uint32_t unload_timeout_minutes);

}  // namespace dz::server
