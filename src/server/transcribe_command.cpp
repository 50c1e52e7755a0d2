/*
 * Runs the desktop's transcription command: it checks the file, waits for a turn, streams the
 * result and, when the GPU run fails in a suitable way, reloads the model on the CPU and tries
 * once more. One shared `aborted` flag ties the parts together: `AbortListener` sets it, while the
 * wait for a turn, the stream and the retry decision read it. `attempt` collects the segments
 * through `DesktopConsumer`, which also sends them to the window as they arrive. The state lock is
 * taken only for short looks at the slot and for the reload.
 */
#include "src/server/transcribe_command.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "platform/log.hpp"
#include "src/core/dispatch.hpp"
#include "src/core/prepared_command.hpp"
#include "src/core/progress.hpp"
#include "src/server/app_services.hpp"
#include "src/server/death_error.hpp"
#include "src/server/log_fields.hpp"
#include "src/server/model_loading.hpp"
#include "src/server/transcription_stream.hpp"

namespace dz {
namespace {

namespace fs = std::filesystem;
using server::ServerState;

constexpr const char* kTranscribeCommandTarget = "dividavido_zavozaduzo::cmd::transcribe";
// The abort listener lives exactly as long as the run.
class AbortListener {
 public:
  // The callbacks hold their own reference to `flag`, so it stays valid for as long as they are
  // registered.
  AbortListener(shell::App& app, const std::optional<std::string>& id, std::shared_ptr<std::atomic<bool>> flag)
      : app_(app) {
    // The program's end stops every run, whatever its id.
    exit_hook_ = app.on_shutdown([flag] { flag->store(true); });
    // Without an id no abort event could be matched to this run, so only the exit hook is
    // registered.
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
  // A copy would remove the same hook and listener a second time.
  AbortListener(const AbortListener&) = delete;
  AbortListener& operator=(const AbortListener&) = delete;

 private:
  shell::App& app_;
  shell::App::ListenerId exit_hook_ = 0;
  std::optional<shell::App::ListenerId> id_;
};

// The desktop's side of the stream: live events to the main window, the segments kept.
class DesktopConsumer final : public server::StreamConsumer {
 public:
  DesktopConsumer(shell::App& app, ZavozaduzoResult& result) : app_(app), result_(result) {}
  bool stage(const std::string& stage) override {
    app_.emit_to("main", "zavozaduzo_stage", shell::Json(stage));
    return true;
  }
  bool progress(int32_t progress) override {
    (void)set_zavozaduzo_progress(app_, static_cast<double>(progress));
    return true;
  }
  bool segment(server::TranscriptSegment segment) override {
    // The event is written before the move below, which leaves `segment` with unspecified
    // contents.
    app_.emit_to("main", "new_segment", server::write_transcript_segment(segment));
    result_.segments.push_back(std::move(segment));
    return true;
  }

 private:
  shell::App& app_;
  ZavozaduzoResult& result_;
};

// One pass over the audio. The result is local, so segments of a failed pass are dropped and a
// retry starts with an empty list, although the window has already received them as events.
std::expected<ZavozaduzoResult, ZavozaduzoFailure> attempt(shell::App& app, const server::ZavozaduzoOptions& options,
                                                           ServerState& state, const std::atomic<bool>& aborted) {
  auto target = server::stream_target(state);
  if (!target) return std::unexpected(ZavozaduzoFailure{"no_model", "Please load model first", false});
  const auto started = std::chrono::steady_clock::now();
  ZavozaduzoResult result;
  DesktopConsumer consumer(app, result);
  server::StreamRun run;
  // Captures the flag by reference, so the caller must keep it alive until the stream has ended.
  run.interrupted = [&aborted] { return aborted.load(); };
  run.log_target = kTranscribeCommandTarget;
  auto end = server::run_transcription_stream(state, *target, options, run, consumer);
  (void)set_zavozaduzo_progress(app, std::nullopt);
  if (!end) return std::unexpected(std::move(end.error()));
  // Whole seconds, rounded down: 59.9 s is reported as 59. The clock starts in `attempt`, so
  // neither the wait for a turn nor a failed first pass is counted.
  result.processing_time_sec = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
  return result;
}

}  // namespace

// A retry makes sense only if the failed run used the GPU and the failure could come from it: the
// server died or answered "internal_error". Any other code from a living server, such as "busy",
// is passed on.
bool cpu_retry_allowed(const CpuRetryCheck& c) {
  if (c.aborted || c.retry_used) return false;
  if (!c.server_present || !c.model_loaded || !c.gpu_enabled) return false;
  // The machine ran out of memory: the CPU would fail the same way.
  const auto& m = c.failure.message;
  // Both parts must occur, as in "memory allocation of 4096 bytes failed"; the number between them
  // varies.
  if (m.find("memory allocation of") != std::string::npos && m.find("bytes failed") != std::string::npos) return false;
  return c.failure.died || c.failure.code == "internal_error";
}

std::expected<ZavozaduzoResult, ZavozaduzoFailure> run_transcription(
    shell::App& app, const server::ZavozaduzoOptions& options, const std::optional<std::string>& transcription_id,
    ServerState& state, const std::shared_ptr<std::atomic<bool>>& aborted) {
  std::error_code ec;
  const auto status = fs::status(options.path, ec);
  // A path whose status cannot be read is reported as not found too.
  if (ec || !fs::exists(status)) {
    return std::unexpected(ZavozaduzoFailure{"invalid_request", "Audio file not found: " + options.path, false});
  }
  if (!fs::is_regular_file(status)) {
    return std::unexpected(ZavozaduzoFailure{"invalid_request", "Path is not a file: " + options.path, false});
  }
  // In the application's order: after the phones and transcriptions that came first.
  auto turn = server::take_turn(state, [&aborted] { return aborted->load(); });
  if (!turn) {
    // Cancelling while still in the queue is no error: the caller gets an empty result.
    if (aborted->load()) return ZavozaduzoResult{};
    return std::unexpected(ZavozaduzoFailure{"busy", server::turn_wait_message(state.options().turn_wait), false});
  }
  bool retry_used = false;
  // At most two passes: after the first failure `retry_used` is set, and `cpu_retry_allowed` then
  // refuses another.
  for (;;) {
    auto outcome = attempt(app, options, state, *aborted);
    if (outcome) return outcome;
    ZavozaduzoFailure failure = std::move(outcome.error());

    CpuRetryCheck check{aborted->load(), retry_used, false, false, false, failure};
    {
      // This guard must be gone before the reload below locks again, since the lock is not
      // recursive. A server that has died still counts as present while its record is in the slot,
      // which is what lets a crash lead to a retry.
      auto guard = state.lock();
      if (guard.server()) {
        check.server_present = true;
        check.model_loaded = guard.server()->loaded_model.has_value();
        check.gpu_enabled = check.model_loaded && guard.server()->loaded_model->gpu_enabled;
      }
    }
    if (!cpu_retry_allowed(check)) return std::unexpected(std::move(failure));

    retry_used = true;
    DZ_LOG_FIELDS(log::Level::Warn, kTranscribeCommandTarget,
                  (nlohmann::ordered_json{{"code", failure.code}, {"died", failure.died}}),
                  "transcription failed with the GPU enabled; reloading the model on the CPU and retrying once: {}",
                  failure.message);
    server::record_event(app, "server_gpu_zavozaduzo_fallback", shell::Json{{"died", failure.died}});
    // Tells the window that the segments will come again from the start; the payload is null when
    // the run has no id.
    app.emit_to("main", "zavozaduzo_restart", transcription_id ? shell::Json(*transcription_id) : shell::Json());
    (void)set_zavozaduzo_progress(app, 0.0);

    Result<> reloaded;
    {
      auto guard = state.lock();
      auto& slot = guard.server();
      // Checked again, because the lock was free since the last look and another command may have
      // emptied the slot or changed its model.
      if (!slot) {
        reloaded = fail("no server process to reload");
      } else if (!slot->loaded_model) {
        reloaded = fail("no model was loaded");
      } else {
        // A copy, not a reference: the reload gets the guard and may replace the server that owns
        // this record.
        const server::LoadedModel model = *slot->loaded_model;
        const uint32_t minutes = slot->unload_timeout_minutes;
        reloaded = server::reload_model_on_cpu(app, guard, model.model_path, model.gpu_device, minutes);
      }
    }
    if (!reloaded) {
      const std::string chain = reloaded.error().chain(": ");
      DZ_ERROR(kTranscribeCommandTarget, "reloading the model on the CPU failed: {}", chain);
      (void)set_zavozaduzo_progress(app, std::nullopt);
      // Keeps the code and `died` of the first failure, the one that started all this, and appends
      // the reload error to its message.
      return std::unexpected(
          ZavozaduzoFailure{failure.code, failure.message + "\n\nRetrying on the CPU failed: " + chain, failure.died});
    }
    // The reload may take long, so a cancel that came in meanwhile is honoured before a second
    // pass begins.
    if (aborted->load()) {
      (void)set_zavozaduzo_progress(app, std::nullopt);
      return ZavozaduzoResult{};
    }
  }
}

shell::Json write_zavozaduzo_result(const ZavozaduzoResult& result) {
  // Made an array explicitly, so a result without segments is written as [] and not as null.
  shell::Json segments = shell::Json::array();
  for (const auto& s : result.segments) segments.push_back(server::write_transcript_segment(s));
  return shell::Json{{"processing_time_sec", result.processing_time_sec}, {"segments", std::move(segments)}};
}

DZ_COMMANDS(register_transcribe_commands) {
  // The abort listener is in place before the call returns to the page: a Cancel the page sends
  // before the run reaches the worker pool (a busy machine) stops it once it runs.
  cmd::prepared(table, "zavozaduzo", [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Work {
    auto options = args.get<server::ZavozaduzoOptions>("options");
    auto transcription_id = args.opt<std::string>("transcriptionId");
    auto state = cmd::state_arg<ServerState>(app, args, "serverState");
    // The error is copied into the returned work, because `options` is gone by the time that work
    // runs.
    if (!options) return [e = options.error()]() -> cmd::Reply { return cmd::text_error(e); };
    if (!transcription_id) return [e = transcription_id.error()]() -> cmd::Reply { return cmd::text_error(e); };
    if (!state) return [e = state.error()]() -> cmd::Reply { return cmd::text_error(e); };
    auto aborted = std::make_shared<std::atomic<bool>>(false);
    // Created after the argument checks, so a rejected call registers nothing.
    auto listener = std::make_shared<AbortListener>(app, *transcription_id, aborted);
    // The work owns the listener, so the registrations last until the work itself is destroyed.
    // `app` is held by reference and must outlive it.
    return [&app, listener, aborted, options = std::move(*options), id = std::move(*transcription_id),
            state = std::move(*state)]() -> cmd::Reply {
      auto outcome = run_transcription(app, options, id, *state, aborted);
      if (!outcome) return cmd::command_error({outcome.error().code, outcome.error().message});
      return write_zavozaduzo_result(*outcome);
    };
  });
}

}  // namespace dz
