/*
 * Gets a speech model loaded into the server process held in ServerState, and steps down when that
 * fails. ensure_server_and_load_model takes a turn, then the state lock, gets a matching server
 * and posts the load through load_request. A busy refusal is waited out once and then answered. An
 * illegal-instruction death leads to fresh servers on lower CPU builds until one loads the model,
 * and a failure that remains leads to a CPU reload unless the request already excluded the GPU.
 * The server's `loaded_model` records the outcome for model_in_place.
 */
#include "src/server/model_loading.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "platform/log.hpp"
#include "src/core/error.hpp"
#include "src/server/app_services.hpp"
#include "src/server/log_fields.hpp"
#include "src/settings/config.hpp"

namespace dz::server {
namespace {

const std::string kDiedLoading = fmt::format("{} process died during model loading", kServerName);

// Does not wait: a server still running, or one whose status cannot be read, answers false. It
// works after load_request because wait_server_exit has by then given a dying process time to
// exit.
bool died_of_illegal_instruction(std::optional<ServerProcess>& server) {
  if (!server || !server->child) return false;
  auto st = server->child->try_wait();
  return st && st->has_value() && (*st)->illegal_instruction();
}

// A refusal because the server is at work (a transcription runs): nothing is wrong with the
// model, the GPU or the server, so none of the fall-backs apply. Answers the server's own message.
std::optional<std::string> busy_refusal(long status, const std::string& body) {
  // With exceptions off, a body that is not JSON becomes a discarded value, which is no object, so
  // `error` is null and the status alone decides.
  const Json j = Json::parse(body, nullptr, false);
  const Json* error = j.is_object() && j.contains("error") && j["error"].is_object() ? &j["error"] : nullptr;
  // The Json default lets a "code" of another type compare unequal instead of throwing.
  const bool busy_code = error && error->value("code", Json()) == "busy";
  // Either sign is enough: a 409 with a plain text body counts as busy, and so does a 503 whose
  // error code is "busy".
  if (status != 409 && !busy_code) return std::nullopt;
  if (error && error->contains("message") && (*error)["message"].is_string())
    return (*error)["message"].get<std::string>();
  return body.empty() ? std::string("the server is busy") : body;
}

Result<> load_request(ServerProcess& server, const std::string& model_path, std::optional<int32_t> gpu_device,
                      bool no_gpu, bool& busy) {
  busy = false;
  const std::string url = server.base_url() + "/v1/models/load";
  Json body{{"path", model_path}};
  if (gpu_device) body["gpu_device"] = *gpu_device;
  if (no_gpu) body["no_gpu"] = true;
  // Whatever happens below, the model of an earlier request is no longer what the server holds,
  // unless the server refuses to start the load at all.
  auto earlier = std::exchange(server.loaded_model, std::nullopt);
  std::optional<Error> last;
  // Only a request that got no answer is tried again; an HTTP answer of whatever status ends the
  // loop.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (server.client->aborted()) return fail("the model load was abandoned: the program is ending");
    if (attempt > 1) {
      // Waits up to two seconds for an exit, so a request lost to a crash is reported as the crash
      // and not repeated against a dead process.
      if (auto died = wait_server_exit(server, kDiedLoading)) return fail(std::move(*died));
      DZ_DEBUG(kProcessTarget, "retrying load_model (attempt {})", attempt);
      // Doubles with each attempt: 500 ms * 2 = 1 s before the second, 500 ms * 4 = 2 s before the
      // third.
      std::this_thread::sleep_for(std::chrono::milliseconds(500) * (1 << (attempt - 1)));
    }
    auto resp = server.client->post_json(url, body);
    if (!resp) {
      last = resp.error().error;
      continue;
    }
    if (resp->status >= 200 && resp->status <= 299) {
      DZ_DEBUG(kProcessTarget, "{} model loaded: {}", kServerName, model_path);
      server.loaded_model = LoadedModel{model_path, gpu_device, !no_gpu};
      return {};
    }
    if (auto message = busy_refusal(resp->status, resp->body)) {
      busy = true;
      // The refused load changed nothing in the server, so the record taken out above goes back.
      server.loaded_model = std::move(earlier);
      return fail(std::move(*message));
    }
    return fail(fmt::format("{} load_model failed: {}", kServerName, resp->body));
  }
  if (auto died = wait_server_exit(server, kDiedLoading)) return fail(std::move(*died));
  // `last` is set here, because the loop runs to its end only through the branch that stores the
  // transport error.
  Error err = Error("failed to send load_model request to server after 3 attempts", std::move(*last));
  if (const auto tail = server.stderr_tail ? server_stderr_tail(*server.stderr_tail) : std::string(); !tail.empty()) {
    err = std::move(err).context(fmt::format("{} stderr: {}", kServerName, tail));
  }
  return std::unexpected(std::move(err));
}

}  // namespace

// Drops the busy flag, so a caller cannot tell a busy refusal from another failure except by its
// text.
Result<> send_load_model(ServerProcess& server, const std::string& model_path, std::optional<int32_t> gpu_device,
                         bool no_gpu) {
  bool busy = false;
  return load_request(server, model_path, gpu_device, no_gpu, busy);
}

Result<> reload_model_on_cpu(shell::App& app, ServerState::Guard& guard, const std::string& model_path,
                             std::optional<int32_t> gpu_device, uint32_t unload_timeout_minutes) {
  auto server =
      ensure_server(app, guard, {unload_timeout_minutes, read_cpu_variant(app), ServerSettings::Reuse::Fresh, false});
  if (!server) return fail("failed to respawn server", server.error());
  // The device is passed on although no_gpu is set: it ends up in `loaded_model`, where
  // model_in_place compares it with the device of the next request.
  return send_load_model(**server, model_path, gpu_device, true);
}

// Whole seconds, cut and not rounded: 1500 ms reads as "1 s".
std::string turn_wait_message(std::chrono::milliseconds waited) {
  return fmt::format("another transcription is running; gave up after waiting {} s for it",
                     std::chrono::duration_cast<std::chrono::seconds>(waited).count());
}

// An empty `interrupted` is allowed and means that only the program's end or the wait limit stops
// the waiting.
std::optional<TurnQueue::Turn> take_turn(ServerState& state, const std::function<bool()>& interrupted) {
  auto aborted = state.aborted();
  return state.turns().take(state.options().turn_wait,
                            [&] { return aborted->load() || (interrupted && interrupted()); });
}

bool model_in_place(ServerState::Guard& guard, const LoadRequest& req, CpuVariant variant) {
  auto& slot = guard.server();
  if (!slot || !slot->loaded_model || slot->has_exited()) return false;
  // Both values are handed to the server at its start, so a difference calls for a new process
  // even when the model is the same.
  if (slot->unload_timeout_minutes != req.unload_timeout_minutes || slot->cpu_variant != variant) return false;
  const LoadedModel& m = *slot->loaded_model;
  // A model that fell back to the CPU stays there: a GPU load would only fail again.
  return m.model_path == req.model_path && m.gpu_device == req.gpu_device && (!req.no_gpu || !m.gpu_enabled);
}

Result<std::string> ensure_server_and_load_model(shell::App& app, ServerState& state, const LoadRequest& req,
                                                 bool* refused_busy, const TurnQueue::Turn* held) {
  // A load waits for the transcriptions before it: the server refuses loads while it works, and a
  // restart for other settings would end the transcription.
  std::optional<TurnQueue::Turn> turn = held != nullptr ? std::nullopt : take_turn(state, nullptr);
  if (held == nullptr && !turn) {
    if (refused_busy != nullptr) *refused_busy = true;
    return fail(turn_wait_message(state.options().turn_wait));
  }
  // Locked only after the turn has come, so the state lock is not held while waiting behind a
  // transcription.
  auto guard = state.lock();
  const CpuVariant variant = read_cpu_variant(app);
  auto server =
      ensure_server(app, guard, {req.unload_timeout_minutes, variant, ServerSettings::Reuse::Matching, false});
  if (!server) {
    record_event(app, "dozuz_spawn_failed", Json{{"error_message", server.error().chain(": ")}});
    return std::unexpected(server.error());
  }
  auto& slot = guard.server();
  bool busy = false;
  Result<> loaded = load_request(*slot, req.model_path, req.gpu_device, req.no_gpu, busy);
  // With our turn no transcription of ours runs: the server is finishing an abandoned one.
  if (busy && wait_until_idle(*slot, state.options().slot_wait))
    loaded = load_request(*slot, req.model_path, req.gpu_device, req.no_gpu, busy);
  // The server works on a transcription: a reload would discard it and the work with it.
  if (busy) {
    if (refused_busy != nullptr) *refused_busy = true;
    return std::unexpected(loaded.error());
  }

  // From Auto the builds tried are Baseline, then Sse. The loop stops at the first success, or at
  // a failure that was not an illegal instruction, which a lower build would not cure.
  for (CpuVariant lower : cpu_fallback_order(variant)) {
    if (loaded || !died_of_illegal_instruction(slot)) break;
    DZ_LOG_FIELDS(log::Level::Warn, kServerCmdTarget, (nlohmann::ordered_json{{"to", cpu_variant_name(lower)}}),
                  "server died with an illegal instruction while loading the model; retrying on a lower CPU build");
    record_event(app, "server_cpu_baseline_fallback");
    // Destroys the old ServerProcess before another is asked for. `slot` refers to the guard's own
    // slot, so it shows the new server once ensure_server has filled it.
    slot.reset();
    auto lower_server =
        ensure_server(app, guard, {req.unload_timeout_minutes, lower, ServerSettings::Reuse::Fresh, false});
    if (!lower_server) return fail("failed to respawn server on a lower CPU build", lower_server.error());
    loaded = send_load_model(*slot, req.model_path, req.gpu_device, req.no_gpu);
    // The lower build is remembered only after it has loaded the model. Failing to open or save
    // the settings is logged and does not undo the load.
    if (loaded) {
      auto store = open_config_store(app);
      if (!store) {
        log_error(store.error());
      } else {
        (*store)->set("server.cpuVariant", std::string(cpu_variant_name(lower)));
        log_error((*store)->save());
      }
    }
  }
  if (loaded) return req.model_path;
  // The failed load was already without the GPU, so a CPU reload would repeat it.
  if (req.no_gpu) return std::unexpected(loaded.error());
  DZ_WARN(kServerCmdTarget, "model load failed with GPU enabled, falling back to CPU: {}", loaded.error().chain(": "));
  auto reloaded = reload_model_on_cpu(app, guard, req.model_path, req.gpu_device, req.unload_timeout_minutes);
  if (!reloaded) return std::unexpected(reloaded.error());
  // A success that carries this marker in place of the path; callers must compare for it before
  // using the text as a path.
  return std::string(kGpuFallback);
}

}  // namespace dz::server
