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

// Takes its turn (unless the caller `held` one), then holds the lock throughout. Answers the model
// path, or "gpu_fallback" after a CPU reload. A busy server (a transcription runs) is left alone:
// its refusal is answered, with no fall-back, and `refused_busy` (when given) says so; so does a
// turn that did not come within the wait.
Result<std::string> ensure_server_and_load_model(shell::App& app, ServerState& state, const LoadRequest& request,
                                                 bool* refused_busy = nullptr, const TurnQueue::Turn* held = nullptr);

// The application's turn for a transcription or a load, waited for as the state's options say;
// none past the wait, at the program's end or when `interrupted` answers true.
std::optional<TurnQueue::Turn> take_turn(ServerState& state, const std::function<bool()>& interrupted);
std::string turn_wait_message(std::chrono::milliseconds waited);

// The requested model already runs as asked in the present server: a load would change nothing.
bool model_in_place(ServerState::Guard& guard, const LoadRequest& request, CpuVariant variant);

// Called with the lock held: a new server of the remembered CPU build, the model loaded with no_gpu.
Result<> reload_model_on_cpu(shell::App& app, ServerState::Guard& guard, const std::string& model_path,
                             std::optional<int32_t> gpu_device, uint32_t unload_timeout_minutes);

}  // namespace dz::server
