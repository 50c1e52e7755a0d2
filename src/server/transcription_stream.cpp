#include "src/server/transcription_stream.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "platform/log.hpp"

namespace dz::server {
namespace {

using Clock = std::chrono::steady_clock;

// A server that sends nothing, not even its keep-alive lines, is hung (frozen, or stuck in the
// engine): it is killed, so that the run fails as for a server that died and the next load starts
// a fresh one. Only the process this run talked to is killed.
ZavozaduzoFailure hung_server(ServerState& state, const StreamTarget& target, const StreamRun& run,
                              const Error& error) {
  {
    auto guard = state.lock();
    auto& server = guard.server();
    if (target.pid && server && server->child && server->child->pid() == *target.pid) {
      DZ_WARN(run.log_target, "the server sent nothing for too long; killing it: {}", error.message());
      kill_server(*server);
    }
  }
  return handoff_server_death_error(state, error, std::nullopt, run.with_causes);
}

bool is_busy(const TranscribeError& e) { return e.api && e.api->code == "busy"; }

// Until the server says its slot is free (or cannot say), the run is interrupted, or `deadline`.
void wait_for_slot(const StreamTarget& target, const StreamRun& run, Clock::time_point deadline) {
  while (Clock::now() < deadline && !(run.interrupted && run.interrupted())) {
    auto resp = target.client->get(target.base_url + "/health", std::chrono::seconds(2));
    if (!resp || resp->status != 200) break;
    const Json j = Json::parse(resp->body, nullptr, false);
    if (!j.is_object() || j.value("busy", false) != true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The slot may be taken again at once; a short pause keeps a refused retry from spinning.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Counts the run as a transcription at work, so that no restart for other settings ends it.
struct AtWork {
  explicit AtWork(ServerState& s) : state(s) { ++state.transcribing(); }
  ~AtWork() { --state.transcribing(); }
  AtWork(const AtWork&) = delete;
  AtWork& operator=(const AtWork&) = delete;
  ServerState& state;
};

}  // namespace

std::optional<StreamTarget> stream_target(ServerState& state) {
  auto guard = state.lock();
  if (!guard.server()) return std::nullopt;
  StreamTarget t{guard.server()->client, guard.server()->base_url(), std::nullopt};
  if (guard.server()->child) t.pid = guard.server()->child->pid();
  return t;
}

std::expected<StreamEnd, ZavozaduzoFailure> run_transcription_stream(ServerState& state, const StreamTarget& target,
                                                                     const ZavozaduzoOptions& options,
                                                                     const StreamRun& run, StreamConsumer& consumer) {
  AtWork at_work(state);
  const auto interrupted = [&run] { return run.interrupted && run.interrupted(); };
  // The abort is looked at while the request waits and between chunks of the answer, so that it
  // holds however long the server sends only keep-alive lines (or nothing).
  StreamWatch watch;
  watch.interrupted = interrupted;
  watch.stall_timeout = state.options().stall_timeout;

  const auto slot_deadline = Clock::now() + state.options().slot_wait;
  bool waited = false;
  auto stream = send_zavozaduzo_request(target.base_url, *target.client, options, &watch);
  // A server answers "busy" for a while after the client of an abandoned job left it.
  while (!stream && is_busy(stream.error()) && Clock::now() < slot_deadline && !interrupted()) {
    if (!waited) DZ_INFO(run.log_target, "the server is still busy; waiting for its slot");
    waited = true;
    wait_for_slot(target, run, slot_deadline);
    if (interrupted()) break;
    stream = send_zavozaduzo_request(target.base_url, *target.client, options, &watch);
  }
  if (!stream) {
    if (interrupted()) return StreamEnd::Interrupted;
    if (stream.error().stalled) return std::unexpected(hung_server(state, target, run, stream.error().error));
    if (is_busy(stream.error())) {
      return std::unexpected(ZavozaduzoFailure{
          "busy",
          fmt::format("{}; the server stayed busy for {} s", stream.error().api->message,
                      std::chrono::duration_cast<std::chrono::seconds>(state.options().slot_wait).count()),
          false});
    }
    return std::unexpected(
        handoff_server_death_error(state, stream.error().error, stream.error().api, run.with_causes));
  }

  bool got_result = false;
  for (;;) {
    auto item = (*stream)->next();
    if (interrupted()) {
      DZ_DEBUG(run.log_target, "transcription aborted by user");
      return StreamEnd::Interrupted;
    }
    if (!item) {
      if (got_result) return StreamEnd::Completed;
      if (auto exit = server_exit_error(state, died_during_transcription_label())) {
        return std::unexpected(ZavozaduzoFailure{"internal_error", *exit, true});
      }
      return std::unexpected(ZavozaduzoFailure{
          "internal_error", fmt::format("{} transcription stream ended before completion", kServerName), false});
    }
    if (!*item) {
      DZ_ERROR(run.log_target, "{}{}", run.stream_error_prefix, item->error().chain(": "));
      if ((*stream)->stalled()) return std::unexpected(hung_server(state, target, run, item->error()));
      return std::unexpected(handoff_server_death_error(state, item->error(), std::nullopt, run.with_causes));
    }
    auto& ev = **item;
    bool go_on = true;
    if (auto* stage = std::get_if<event::Stage>(&ev)) {
      go_on = consumer.stage(stage->stage);
    } else if (auto* progress = std::get_if<event::Progress>(&ev)) {
      go_on = consumer.progress(progress->progress);
    } else if (auto* segment = std::get_if<event::Segment>(&ev)) {
      go_on = consumer.segment(to_transcript_segment(std::move(*segment)));
    } else if (auto* result = std::get_if<event::Result>(&ev)) {
      DZ_DEBUG(run.log_target, "transcription complete");
      got_result = true;
      consumer.result(std::move(result->text));
    } else if (auto* error = std::get_if<event::Error>(&ev)) {
      DZ_ERROR(run.log_target, "{} transcription error: {}", kServerName, error->message);
      return std::unexpected(ZavozaduzoFailure{error->code.value_or("internal_error"), error->message, false});
    }
    if (!go_on) return StreamEnd::Stopped;
  }
}

}  // namespace dz::server
