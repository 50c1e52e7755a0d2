#include "src/server/transcribe_command.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "platform/log.hpp"
#include "src/core/dispatch.hpp"
#include "src/core/progress.hpp"
#include "src/server/app_services.hpp"
#include "src/server/death_error.hpp"
#include "src/server/log_fields.hpp"
#include "src/server/model_loading.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;
using server::ServerState;

constexpr const char* kTarget = "dividavido_zavozaduzo::cmd::transcribe";
const std::string kDiedTranscribing = server::died_during_transcription_label();

ZavozaduzoFailure server_died_during_transcription(ServerState& state, const Error& error,
                                                   const std::optional<server::ServerApiError>& api) {
  return server::handoff_server_death_error(state, error, api, false);
}

// A server that sends nothing, not even its keep-alive lines, is hung (frozen, or stuck in the
// engine): it is killed, so that the run fails as for a server that died and the next load starts
// a fresh one. Only the process this attempt talked to is killed.
ZavozaduzoFailure hung_server(ServerState& state, std::optional<pid_t> pid, const Error& error) {
  {
    auto guard = state.lock();
    auto& server = guard.server();
    if (pid && server && server->child && server->child->pid() == *pid) {
      DZ_WARN(kTarget, "the server sent nothing for too long; killing it: {}", error.message());
      server::kill_server(*server);
    }
  }
  return server_died_during_transcription(state, error, std::nullopt);
}

// The abort listener lives exactly as long as the run.
class AbortListener {
 public:
  AbortListener(shell::App& app, const std::optional<std::string>& id, std::shared_ptr<std::atomic<bool>> flag)
      : app_(app) {
    // The program's end stops every run, whatever its id.
    exit_hook_ = app.on_shutdown([flag] { flag->store(true); });
    if (!id || id->empty()) return;
    id_ = app.listen("abort_zavozaduzo", [&app, want = *id, flag](const shell::Json& payload) {
      if (!payload.is_string() || payload.get_ref<const std::string&>() != want) return;
      (void)set_zavozaduzo_progress(app, std::nullopt);
      flag->store(true);
    });
  }
  ~AbortListener() {
    app_.remove_shutdown_hook(exit_hook_);
    if (id_) app_.unlisten(*id_);
  }
  AbortListener(const AbortListener&) = delete;
  AbortListener& operator=(const AbortListener&) = delete;

 private:
  shell::App& app_;
  shell::App::ListenerId exit_hook_ = 0;
  std::optional<shell::App::ListenerId> id_;
};

std::expected<ZavozaduzoResult, ZavozaduzoFailure> attempt(shell::App& app, const server::ZavozaduzoOptions& options,
                                                           ServerState& state, const std::atomic<bool>& aborted) {
  std::shared_ptr<server::HttpClient> client;
  std::string base_url;
  std::optional<pid_t> pid;
  {
    auto guard = state.lock();
    if (!guard.server()) return std::unexpected(ZavozaduzoFailure{"no_model", "Please load model first", false});
    client = guard.server()->client;
    base_url = guard.server()->base_url();
    if (guard.server()->child) pid = guard.server()->child->pid();
  }
  const auto started = std::chrono::steady_clock::now();
  ZavozaduzoResult result;
  bool got_result = false;
  auto answer = [&] {
    (void)set_zavozaduzo_progress(app, std::nullopt);
    result.processing_time_sec = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    return result;
  };

  // The abort is looked at while the request waits and between chunks of the answer, so that it
  // holds however long the server sends only keep-alive lines (or nothing).
  server::StreamWatch watch;
  watch.interrupted = [&aborted] { return aborted.load(); };
  watch.stall_timeout = state.options().stall_timeout;
  auto stream = server::send_zavozaduzo_request(base_url, *client, options, &watch);
  if (!stream) {
    if (aborted.load()) {
      DZ_DEBUG(kTarget, "transcription aborted by user");
      return answer();
    }
    if (stream.error().stalled) return std::unexpected(hung_server(state, pid, stream.error().error));
    return std::unexpected(server_died_during_transcription(state, stream.error().error, stream.error().api));
  }

  for (;;) {
    auto item = (*stream)->next();
    if ((item || (*stream)->interrupted()) && aborted.load()) {
      DZ_DEBUG(kTarget, "transcription aborted by user");
      item.reset();
    }
    if (!item) {
      if (aborted.load() || got_result) return answer();
      (void)set_zavozaduzo_progress(app, std::nullopt);
      if (auto exit = server::server_exit_error(state, kDiedTranscribing)) {
        return std::unexpected(ZavozaduzoFailure{"internal_error", *exit, true});
      }
      return std::unexpected(ZavozaduzoFailure{
          "internal_error", fmt::format("{} transcription stream ended before completion", server::kServerName),
          false});
    }
    if (!*item) {
      DZ_ERROR(kTarget, "stream error: {}", item->error().chain(": "));
      (void)set_zavozaduzo_progress(app, std::nullopt);
      if ((*stream)->stalled()) return std::unexpected(hung_server(state, pid, item->error()));
      return std::unexpected(server_died_during_transcription(state, item->error(), std::nullopt));
    }
    auto& ev = **item;
    if (auto* stage = std::get_if<server::event::Stage>(&ev)) {
      app.emit_to("main", "zavozaduzo_stage", shell::Json(stage->stage));
    } else if (auto* progress = std::get_if<server::event::Progress>(&ev)) {
      (void)set_zavozaduzo_progress(app, static_cast<double>(progress->progress));
    } else if (auto* segment = std::get_if<server::event::Segment>(&ev)) {
      auto converted = server::to_transcript_segment(std::move(*segment));
      app.emit_to("main", "new_segment", server::write_transcript_segment(converted));
      result.segments.push_back(std::move(converted));
    } else if (std::holds_alternative<server::event::Result>(ev)) {
      DZ_DEBUG(kTarget, "transcription complete");
      got_result = true;
    } else if (auto* error = std::get_if<server::event::Error>(&ev)) {
      DZ_ERROR(kTarget, "{} transcription error: {}", server::kServerName, error->message);
      (void)set_zavozaduzo_progress(app, std::nullopt);
      return std::unexpected(ZavozaduzoFailure{error->code.value_or("internal_error"), error->message, false});
    }
  }
}

}  // namespace

bool cpu_retry_allowed(const CpuRetryCheck& c) {
  if (c.aborted || c.retry_used) return false;
  if (!c.server_present || !c.model_loaded || !c.gpu_enabled) return false;
  // The machine ran out of memory: the CPU would fail the same way.
  const auto& m = c.failure.message;
  if (m.find("memory allocation of") != std::string::npos && m.find("bytes failed") != std::string::npos) return false;
  return c.failure.died || c.failure.code == "internal_error";
}

std::expected<ZavozaduzoResult, ZavozaduzoFailure> run_transcription(shell::App& app,
                                                                     const server::ZavozaduzoOptions& options,
                                                                     const std::optional<std::string>& transcription_id,
                                                                     ServerState& state) {
  std::error_code ec;
  const auto status = fs::status(options.path, ec);
  if (ec || !fs::exists(status)) {
    return std::unexpected(ZavozaduzoFailure{"invalid_request", "Audio file not found: " + options.path, false});
  }
  if (!fs::is_regular_file(status)) {
    return std::unexpected(ZavozaduzoFailure{"invalid_request", "Path is not a file: " + options.path, false});
  }
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  AbortListener listener(app, transcription_id, aborted);
  bool retry_used = false;
  for (;;) {
    auto outcome = attempt(app, options, state, *aborted);
    if (outcome) return outcome;
    ZavozaduzoFailure failure = std::move(outcome.error());

    CpuRetryCheck check{aborted->load(), retry_used, false, false, false, failure};
    {
      auto guard = state.lock();
      if (guard.server()) {
        check.server_present = true;
        check.model_loaded = guard.server()->loaded_model.has_value();
        check.gpu_enabled = check.model_loaded && guard.server()->loaded_model->gpu_enabled;
      }
    }
    if (!cpu_retry_allowed(check)) return std::unexpected(std::move(failure));

    retry_used = true;
    DZ_LOG_FIELDS(log::Level::Warn, kTarget, (nlohmann::ordered_json{{"code", failure.code}, {"died", failure.died}}),
                  "transcription failed with the GPU enabled; reloading the model on the CPU and retrying once: {}",
                  failure.message);
    server::record_event(app, "server_gpu_zavozaduzo_fallback", shell::Json{{"died", failure.died}});
    app.emit_to("main", "zavozaduzo_restart", transcription_id ? shell::Json(*transcription_id) : shell::Json());
    (void)set_zavozaduzo_progress(app, 0.0);

    Result<> reloaded;
    {
      auto guard = state.lock();
      auto& slot = guard.server();
      if (!slot) {
        reloaded = fail("no server process to reload");
      } else if (!slot->loaded_model) {
        reloaded = fail("no model was loaded");
      } else {
        const server::LoadedModel model = *slot->loaded_model;
        const uint32_t minutes = slot->unload_timeout_minutes;
        reloaded = server::reload_model_on_cpu(app, guard, model.model_path, model.gpu_device, minutes);
      }
    }
    if (!reloaded) {
      const std::string chain = reloaded.error().chain(": ");
      DZ_ERROR(kTarget, "reloading the model on the CPU failed: {}", chain);
      (void)set_zavozaduzo_progress(app, std::nullopt);
      return std::unexpected(
          ZavozaduzoFailure{failure.code, failure.message + "\n\nRetrying on the CPU failed: " + chain, failure.died});
    }
    if (aborted->load()) {
      (void)set_zavozaduzo_progress(app, std::nullopt);
      return ZavozaduzoResult{};
    }
  }
}

shell::Json write_zavozaduzo_result(const ZavozaduzoResult& result) {
  shell::Json segments = shell::Json::array();
  for (const auto& s : result.segments) segments.push_back(server::write_transcript_segment(s));
  return shell::Json{{"processing_time_sec", result.processing_time_sec}, {"segments", std::move(segments)}};
}

DZ_COMMANDS(register_transcribe_commands) {
  table.async("zavozaduzo", [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
    DZ_ARG(options, server::ZavozaduzoOptions, "options");
    DZ_OPT_ARG(transcription_id, std::string, "transcriptionId");
    DZ_STATE(state, ServerState, "serverState");
    auto outcome = run_transcription(app, options, transcription_id, *state);
    if (!outcome) return cmd::command_error({outcome.error().code, outcome.error().message});
    return write_zavozaduzo_result(*outcome);
  });
}

}  // namespace dz
