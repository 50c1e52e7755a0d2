// The main road against the real transcription server with a generated model: load, metadata,
// a transcription with live events, an abort, devices, the local API and the kill at exit.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "engine_harness.hpp"
#include "src/startup/exit.hpp"

namespace dz::test {
namespace {

// Gives each test a new harness that finds the real server by itself, and a small model generated
// in the harness folder.
class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once and the test body does not run, so the tests can use the
    // harness without checking the pointer.
    if (real_server_path().empty()) GTEST_SKIP() << "the transcription server is not part of this build";
    // The shipped server is found in the resource folder (the build's bin folder), as in the app.
    start(HarnessOptions{.program = std::nullopt});
  }
  // A fresh harness (and model) with these options.
  void start(HarnessOptions options) {
    // The old harness goes first, so its server is stopped before a new one exists. The assignment
    // alone would build the new harness while the old one was still alive.
    h.reset();
    h = std::make_unique<EngineHarness>(options);
    model = h->dir / "tiny-test.bin";
    // The fixed seed asks for the same model each time. The paths are in single quotes because the
    // command goes through a shell.
    const std::string cmd = "python3 '" + std::string(DZ_SOURCE_DIR) +
                            "/tests/fixtures/make_model.py' --kind tiny-test --seed 3 --out '" + model.string() +
                            "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  Json load_args(bool no_gpu = true) const {
    return {{"modelPath", model.string()}, {"unloadTimeoutMinutes", 0}, {"noGpu", no_gpu}};
  }
  std::unique_ptr<EngineHarness> h;
  fs::path model;
};

TEST_F(RealServer, LoadsAndTranscribesWithLiveEvents) {
  auto loaded = h->call("load_model", load_args(false));
  ASSERT_TRUE(loaded.ok) << loaded.value.dump();
  // Without a GPU the load either works as it is or falls back to the CPU.
  EXPECT_TRUE(loaded.value == model.string() || loaded.value == "gpu_fallback") << loaded.value.dump();

  auto meta = h->call("get_model_metadata", {{"modelPath", model.string()}});
  ASSERT_TRUE(meta.ok) << meta.value.dump();
  EXPECT_TRUE(meta.value["format"].is_string());
  EXPECT_TRUE(meta.value["capabilities"]["languages"].is_array());

  const auto audio = h->audio_file(8.0);
  auto r =
      h->call("zavozaduzo", {{"options", {{"path", audio.string()}, {"n_threads", 2}}}, {"transcriptionId", "real-1"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_TRUE(r.value["processing_time_sec"].is_number_unsigned());
  // This refers into the answer, so r has to stay alive and unchanged while the segments are
  // compared.
  const auto& segments = r.value["segments"];
  const auto live = h->events("new_segment");
  // The sizes are asserted before the loop, which reads both lists with the same index.
  ASSERT_EQ(live.size(), segments.size()) << "every segment was sent while it ran";
  // Start times may repeat but must not go back, and a segment may not stop before it starts. Both
  // are whole hundredths of a second.
  int64_t last_start = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(live[i], segments[i]);
    EXPECT_GE(segments[i]["start"].get<int64_t>(), last_start);
    EXPECT_LE(segments[i]["start"].get<int64_t>(), segments[i]["stop"].get<int64_t>());
    last_start = segments[i]["start"].get<int64_t>();
  }
  EXPECT_FALSE(h->events("zavozaduzo_stage").empty());
  EXPECT_TRUE(h->events("zavozaduzo_restart").empty());

  // The exit step kills the server when nothing holds the lock.
  on_run_event(*h->app, shell::RunEvent::ExitRequested);
  auto guard = h->state->lock();
  ASSERT_TRUE(guard.server().has_value());
  EXPECT_TRUE(guard.server()->has_exited());
}

// The abort is not an error: the call still answers ok, with the segments that had arrived by
// then. The audio is 95 s long so that the run is still going when the abort comes.
TEST_F(RealServer, AbortEndsTheRunWithWhatArrived) {
  ASSERT_TRUE(h->call("load_model", load_args()).ok);
  const auto audio = h->audio_file(95.0);
  // The call blocks until the run has its answer, so it gets its own thread while this one waits
  // for an event and sends the abort.
  auto pending = std::async(std::launch::async, [&] {
    return h->call("zavozaduzo", {{"options", {{"path", audio.string()}}}, {"transcriptionId", "long"}});
  });
  // A stage event shows that the run has started. An abort sent before that could come too early
  // to find it.
  ASSERT_TRUE(h->host->wait_for([](const auto& evs) {
    return std::any_of(evs.begin(), evs.end(), [](const auto& e) { return e.event == "zavozaduzo_stage"; });
  }));
  h->app->page_event("abort_zavozaduzo", "long");
  auto r = pending.get();
  ASSERT_TRUE(r.ok) << r.value.dump();
  // The answer holds exactly the segments that were sent while it ran, and the run ended early.
  const auto live = h->events("new_segment");
  ASSERT_TRUE(r.value["segments"].is_array()) << r.value.dump();
  EXPECT_EQ(r.value["segments"], Json(live));
  // The start value also covers an abort that came before the first progress event: -1 is below
  // 100 and passes the check.
  double last_progress = -1;
  for (const auto& p : h->events("zavozaduzo_progress"))
    if (p.is_number()) last_progress = p.get<double>();
  EXPECT_LT(last_progress, 100.0) << "the abort came after the end: nothing was aborted";
  // Times are in hundredths, so 95 s of audio end at 9500, and a segment that stops there would
  // mean the run reached the end.
  for (const auto& s : live) EXPECT_LT(s["stop"].get<int64_t>(), 95 * 100) << s.dump();
}

// Sends a second load while a transcription is running and checks three things: the load waits,
// the running server keeps its process, and the new settings are in place once the load is done.
TEST_F(RealServer, ALoadWhileATranscriptionRunsWaitsForItsEnd) {
  struct Case {
    const char* why;
    uint32_t minutes;
    bool no_gpu;
  } cases[] = {
      // With the GPU allowed, as the queue loads: a busy server is not a GPU failure.
      {"same settings, GPU allowed", 0, false},
      {"another unload timeout", 7, true},
  };
  for (const auto& c : cases) {
    start(HarnessOptions{.program = std::nullopt});
    ASSERT_TRUE(h->call("load_model", load_args()).ok) << c.why;
    pid_t server_pid = -1;
    {
      // The guard is dropped at the end of the block, so the calls that follow are not kept from
      // the server state by the test itself.
      auto guard = h->state->lock();
      ASSERT_TRUE(guard.server() && guard.server()->child);
      server_pid = guard.server()->child->pid();
    }
    const auto audio = h->audio_file(95.0);
    auto pending = std::async(std::launch::async, [&] {
      return h->call("zavozaduzo", {{"options", {{"path", audio.string()}}}, {"transcriptionId", "busy-run"}},
                     std::chrono::seconds(300));
    });
    ASSERT_TRUE(h->host->wait_for(
        [](const auto& evs) {
          return std::any_of(evs.begin(), evs.end(), [](const auto& e) { return e.event == "zavozaduzo_progress"; });
        },
        std::chrono::seconds(60)))
        << c.why;
    Json args = load_args(c.no_gpu);
    // load_args sets this to 0, the value the server was first loaded with, so the second row with
    // 7 minutes asks for a real change.
    args["unloadTimeoutMinutes"] = c.minutes;
    auto load = std::async(std::launch::async, [&] { return h->call("load_model", args, std::chrono::seconds(300)); });
    // A future that is not ready after two seconds means that the load is still waiting; one that
    // is ready would have finished or failed beside the transcription.
    EXPECT_EQ(load.wait_for(std::chrono::seconds(2)), std::future_status::timeout)
        << c.why << ": the load did not wait for the transcription";
    {
      auto guard = h->state->lock();
      ASSERT_TRUE(guard.server() && guard.server()->child);
      EXPECT_EQ(guard.server()->child->pid(), server_pid) << c.why << ": the server of the transcription was replaced";
      EXPECT_FALSE(guard.server()->has_exited()) << c.why;
    }
    // The load waits for this run, so ending it early saves the test from sitting through the rest
    // of the 95 seconds.
    h->app->page_event("abort_zavozaduzo", "busy-run");
    auto r = pending.get();
    ASSERT_TRUE(r.ok) << c.why << ": " << r.value.dump();
    EXPECT_TRUE(h->events("zavozaduzo_restart").empty()) << c.why;
    auto loaded = load.get();
    ASSERT_TRUE(loaded.ok) << c.why << ": " << loaded.value.dump();
    {
      auto guard = h->state->lock();
      ASSERT_TRUE(guard.server().has_value());
      // The load has returned, so the record must show the timeout of this row, whether or not the
      // server was started again for it.
      EXPECT_EQ(guard.server()->unload_timeout_minutes, c.minutes) << c.why;
      ASSERT_TRUE(guard.server()->loaded_model.has_value()) << c.why;
      EXPECT_EQ(guard.server()->loaded_model->model_path, model.string()) << c.why;
    }
    auto next = h->call("zavozaduzo", {{"options", {{"path", h->audio_file(3.0, "next.wav").string()}}}});
    EXPECT_TRUE(next.ok) << c.why << ": " << next.value.dump();
  }
}

TEST_F(RealServer, AbortedFileLeavesTheServerToTheNextOne) {
  ASSERT_TRUE(h->call("load_model", load_args()).ok);
  const auto first = h->audio_file(95.0, "first.wav");
  const auto second = h->audio_file(4.0, "second.wav");
  // The queue's order: the abort is answered at once and the next file is sent right after, while
  // the server may still hold the first one's slot.
  for (int round = 0; round < 2; ++round) {
    const std::string id = "first-" + std::to_string(round);
    auto pending = std::async(std::launch::async, [&] {
      return h->call("zavozaduzo", {{"options", {{"path", first.string()}}}, {"transcriptionId", id}},
                     std::chrono::seconds(300));
    });
    // The host keeps the events of earlier rounds, so in round two the list already holds
    // progress. The wait below asks for more than this count, which only the new run can bring.
    const auto seen = h->events("zavozaduzo_progress").size();
    ASSERT_TRUE(h->host->wait_for(
        [seen](const auto& evs) {
          return std::count_if(evs.begin(), evs.end(), [](const auto& e) { return e.event == "zavozaduzo_progress"; }) >
                 long(seen);
        },
        std::chrono::seconds(60)));
    h->app->page_event("abort_zavozaduzo", id);
    auto aborted = pending.get();
    ASSERT_TRUE(aborted.ok) << aborted.value.dump();
    // Nothing waits between the answer to the abort and this call. The second file has to get its
    // turn even if the server is still busy with the first.
    auto next = h->call("zavozaduzo", {{"options", {{"path", second.string()}}}, {"transcriptionId", "second"}},
                        std::chrono::seconds(120));
    ASSERT_TRUE(next.ok) << "round " << round << ": " << next.value.dump();
    EXPECT_TRUE(next.value["segments"].is_array());
  }
}

TEST_F(RealServer, ServerRestartedForOtherSettingsKeepsItsModel) {
  ASSERT_TRUE(h->call("load_model", load_args()).ok);
  // Reads the process id under the lock and releases it on return. Without a server or a child it
  // gives -1, which differs from any real process id.
  auto pid_now = [&] {
    auto guard = h->state->lock();
    return guard.server() && guard.server()->child ? guard.server()->child->pid() : pid_t(-1);
  };
  const pid_t first = pid_now();

  // While a transcription runs the server stays; the new settings wait for its end.
  const auto audio = h->audio_file(95.0);
  auto pending = std::async(std::launch::async, [&] {
    return h->call("zavozaduzo", {{"options", {{"path", audio.string()}}}, {"transcriptionId", "run"}},
                   std::chrono::seconds(300));
  });
  ASSERT_TRUE(h->host->wait_for(
      [](const auto& evs) {
        return std::any_of(evs.begin(), evs.end(), [](const auto& e) { return e.event == "zavozaduzo_progress"; });
      },
      std::chrono::seconds(60)));
  // The call answers while the run is still going, on the server with the old timeout; the check
  // of the process id below depends on that.
  auto url = h->call("start_api_server", {{"unloadTimeoutMinutes", 3}});
  ASSERT_TRUE(url.ok) << url.value.dump();
  EXPECT_EQ(pid_now(), first) << "the server was restarted under its transcription";
  h->app->page_event("abort_zavozaduzo", "run");
  auto r = pending.get();
  ASSERT_TRUE(r.ok) << r.value.dump();

  // Once idle it restarts, and the next transcription finds the model loaded again.
  url = h->call("start_api_server", {{"unloadTimeoutMinutes", 3}});
  ASSERT_TRUE(url.ok) << url.value.dump();
  EXPECT_NE(pid_now(), first);
  // No load_model call comes between the restart and this transcription, so it can succeed only if
  // the model was loaded again on the new process.
  auto t = h->call("zavozaduzo", {{"options", {{"path", h->audio_file(3.0, "short.wav").string()}}}});
  EXPECT_TRUE(t.ok) << t.value.dump();
  {
    auto guard = h->state->lock();
    ASSERT_TRUE(guard.server() && guard.server()->loaded_model.has_value());
    EXPECT_EQ(guard.server()->loaded_model->model_path, model.string());
    EXPECT_EQ(guard.server()->unload_timeout_minutes, 3u);
  }
  EXPECT_EQ(h->call("stop_api_server").value, true);
}

TEST_F(RealServer, FrozenServerIsKilledAndTheRunFails) {
  // The stall timeout of 2 s is far below the 30 s limit of the call, so it is the stall that ends
  // the run and not the waiting test.
  start(HarnessOptions{.program = std::nullopt, .stall_timeout = std::chrono::seconds(2)});
  ASSERT_TRUE(h->call("load_model", load_args()).ok);
  const auto audio = h->audio_file(95.0);
  auto pending = std::async(std::launch::async, [&] {
    return h->call("zavozaduzo", {{"options", {{"path", audio.string()}}}, {"transcriptionId", "frozen"}},
                   std::chrono::seconds(30));
  });
  ASSERT_TRUE(h->host->wait_for([](const auto& evs) {
    return std::any_of(evs.begin(), evs.end(), [](const auto& e) { return e.event == "zavozaduzo_stage"; });
  }));
  pid_t pid = 0;
  {
    auto guard = h->state->lock();
    ASSERT_TRUE(guard.server() && guard.server()->child);
    pid = guard.server()->child->pid();
  }
  // SIGSTOP halts the process without ending it. Its connection stays open and just goes quiet,
  // which no closed socket or exit status would reveal.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto r = pending.get();
  // answered tells a run that failed from one that gave no answer within the time limit, so it is
  // checked before ok.
  ASSERT_TRUE(r.answered) << "a frozen server held the run";
  ASSERT_FALSE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["code"], "internal_error");
  // Signal 9 is SIGKILL. The test itself sent only SIGSTOP, so this kill came from the
  // application.
  EXPECT_TRUE(r.value["message"].get<std::string>().starts_with(
      "zovuredavo-rarezovavi-dazavi process died during transcription (was killed by signal 9"))
      << r.value.dump();
  auto guard = h->state->lock();
  EXPECT_TRUE(guard.server()->has_exited());
}

TEST_F(RealServer, BrokenModelFailsToLoad) {
  const fs::path broken = h->dir / "broken.bin";
  std::ofstream(broken) << "this is no model";
  // Both settings must fail in the same way: with the GPU allowed, a broken model may not be
  // reported as a fallback to the CPU.
  for (bool no_gpu : {true, false}) {
    auto r = h->call("load_model", {{"modelPath", broken.string()}, {"unloadTimeoutMinutes", 0}, {"noGpu", no_gpu}});
    ASSERT_FALSE(r.ok);
    // A failed load answers with a plain string, while a failed transcription answers with an
    // object that has a code and a message.
    EXPECT_TRUE(r.value.get<std::string>().starts_with("zovuredavo-rarezovavi-dazavi load_model failed: "))
        << r.value.dump();
  }
  // The server still runs: a transcription without a loaded model is refused by the server.
  auto t = h->call("zavozaduzo", {{"options", {{"path", h->audio_file().string()}}}});
  ASSERT_FALSE(t.ok);
  EXPECT_EQ(t.value["code"], "no_model") << t.value.dump();
}

TEST_F(RealServer, DevicesAndLocalApi) {
  auto devices = h->call("get_gpu_devices");
  ASSERT_TRUE(devices.ok) << devices.value.dump();
  // The list may be empty on a machine without a GPU, so only its type is checked.
  EXPECT_TRUE(devices.value.is_array());
  auto url = h->call("start_api_server", {{"unloadTimeoutMinutes", 1}});
  ASSERT_TRUE(url.ok) << url.value.dump();
  // The address is both returned and stored as a setting, and the two have to agree.
  EXPECT_EQ(h->setting("api.baseUrl"), url.value);
  EXPECT_EQ(h->call("stop_api_server").value, true);
}

}  // namespace
}  // namespace dz::test
