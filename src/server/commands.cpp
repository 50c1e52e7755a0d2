// The server commands: loading a model, the local transcription API, metadata and GPU devices.
#include "platform/log.hpp"
#include "src/core/dispatch.hpp"
#include "src/server/app_services.hpp"
#include "src/server/devices.hpp"
#include "src/server/log_fields.hpp"
#include "src/server/metadata.hpp"
#include "src/server/model_loading.hpp"
#include "src/server/state.hpp"
#include "src/settings/config.hpp"

namespace dz {
namespace {

using server::ServerState;
using shell::Json;

DZ_COMMANDS(register_server_commands) {
  table.async("load_model", [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
    DZ_ARG(model_path, std::string, "modelPath");
    DZ_OPT_ARG(gpu_device, int32_t, "gpuDevice");
    DZ_ARG(unload_minutes, uint32_t, "unloadTimeoutMinutes");
    DZ_OPT_ARG(no_gpu, bool, "noGpu");
    DZ_STATE(state, ServerState, "serverState");
    // The state is handed over without being locked here, unlike in start_api_server. A missing
    // noGpu counts as false, while a missing gpuDevice stays empty, so the callee can tell it from
    // a chosen device.
    auto loaded = server::ensure_server_and_load_model(
        app, *state, {model_path, gpu_device, unload_minutes, no_gpu.value_or(false)});
    if (!loaded) return cmd::text_error(loaded.error());
    return Json(*loaded);
  });

  table.async("start_api_server", [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
    DZ_ARG(unload_minutes, uint32_t, "unloadTimeoutMinutes");
    DZ_STATE(state, ServerState, "serverState");
    // Held until the handler returns, so finding or starting the server and storing its URL cannot
    // interleave with stop_api_server, which takes the same lock.
    auto guard = state->lock();
    auto server = server::ensure_server(app, guard, {unload_minutes, server::read_cpu_variant(app)});
    if (!server) return cmd::text_error(server.error());
    const std::string url = (*server)->base_url();
    // The outcome of storing the URL goes only to log_error; the caller receives the URL either
    // way.
    log_error(set_api_base_url(app, url));
    return Json(url);
  });

  table.async("stop_api_server", [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
    DZ_STATE(state, ServerState, "serverState");
    auto guard = state->lock();
    // The stored URL is cleared while the lock is held and before the server goes away. A failure
    // to clear it does not keep the server from being stopped.
    log_error(set_api_base_url(app, std::nullopt));
    // Must be read before the reset empties the slot. The reply is true when there was a server to
    // stop and false otherwise, so stopping twice is not an error.
    const bool present = guard.server().has_value();
    guard.server().reset();  // kills it
    return Json(present);
  });

  table.async("get_api_base_url", [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
    DZ_STATE(state, ServerState, "serverState");
    auto guard = state->lock();
    // Answers null when no server is held; unlike get_model_metadata, this command does not start
    // one.
    if (!guard.server()) return Json(nullptr);
    return Json(guard.server()->base_url());
  });

  table.async("get_model_metadata", [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
    DZ_ARG(model_path, std::string, "modelPath");
    DZ_STATE(state, ServerState, "serverState");
    auto guard = state->lock();
    // Any running server answers; a new one gets the short unload time.
    auto server =
        server::ensure_server(app, guard, {5, server::read_cpu_variant(app), server::ServerSettings::Reuse::Any});
    if (!server) return cmd::text_error(server.error());
    // The guard is still held during the request, so stop_api_server cannot remove the server
    // while it is answering.
    auto meta = server::request_model_metadata((*server)->base_url(), *(*server)->client, model_path);
    if (!meta) return cmd::text_error(meta.error());
    return server::write_model_metadata(*meta);
  });

  table.async("get_gpu_devices", [](cmd::App& app, const cmd::Args&, const shell::Invocation&) -> cmd::Reply {
    // The state may be absent here: the lookup then falls back to the shipped program instead of
    // failing the command.
    auto state = app.state<ServerState>();
    // The listing never takes the lock; the state only tells where the program is in tests.
    auto program = state ? server::server_program(app, *state) : server::shipped_server_path(app);
    if (!program) return cmd::text_error(program.error());
    auto devices = server::list_gpu_devices(*program);
    if (!devices) return cmd::text_error(devices.error());
    // Starting from an array makes a machine without devices answer [] rather than null.
    Json out = Json::array();
    for (const auto& d : *devices) out.push_back(server::write_gpu_device(d));
    return out;
  });
}

}  // namespace
}  // namespace dz
