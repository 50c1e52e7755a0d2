// The transcription command against the fake server: events, stream endings, the CPU retry,
// abort by id, the request's form, and the progress indicator.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine_harness.hpp"
#include "src/core/progress.hpp"
#include "src/server/transcribe_command.hpp"

namespace dz::test {
namespace {

// Times are seconds, as the server streams them. The command answers in hundredths of a second, so
// expected values in the tests are a hundred times these, rounded.
Json seg(double start, double end, const std::string& text) {
  return {{"type", "segment"}, {"start", start}, {"end", end}, {"text", text}};
}
// The event that marks a run as complete. Its own text is not checked in any test here; the
// answers are compared by their segments.
const Json kResult = {{"type", "result"}, {"text", "all"}};

// The id sits beside the options, not inside them, and is what an abort has to name. Tests that
// neither abort nor look at the restart event can leave it at the default.
Json zargs(const fs::path& audio, const std::string& id = "t-1") {
  return {{"options", {{"path", audio.string()}}}, {"transcriptionId", id}};
}

// `at` throws when the answer has no segments, so call this only after checking that the call
// succeeded; an error answer carries a code and a message instead.
std::vector<std::string> segment_texts(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& s : answer.at("segments")) out.push_back(s.at("text"));
  return out;
}

// With no_gpu true a failed transcription is answered at once, because the CPU retry needs a model
// loaded on the GPU. Pass false only where the retry, or its absence, is under test. The ASSERT
// returns from this helper alone: a failed load marks the test as failed, but the test body goes
// on.
void load(EngineHarness& h, bool no_gpu) {
  auto r = h.call("load_model", {{"modelPath", "/m.bin"}, {"unloadTimeoutMinutes", 0}, {"noGpu", no_gpu}});
  ASSERT_TRUE(r.ok) << r.value.dump();
}

// Plays one complete stream and checks each way its contents come out: the answer, the page
// events, the taskbar calls and the request that the fake server logged.
TEST(Zavozaduzo, LiveEventsAndAnswer) {
  EngineHarness h;
  h.script(
      {{"transcribe",
        {{"lines",
          {Json{{"type", "stage"}, {"stage", "decoding"}}, Json{{"type", "progress"}, {"progress", 42}},
           seg(0.125, 1.5, "one"), Json{{"type", "progress"}, {"progress", 1}}, seg(1.5, 2.0, "two"), kResult}}}}});
  load(h, true);
  auto r = h.call("zavozaduzo", zargs(h.audio_file()));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["processing_time_sec"], 0);
  // The server's `end` becomes `stop`, and seconds become hundredths: 0.125 s is 12.5, which
  // rounds up to 13, and 1.5 s is 150. Rounding half to even would give 12, so this input pins the
  // rounding rule.
  EXPECT_EQ(r.value["segments"],
            Json::parse(R"([{"start":13,"stop":150,"text":"one"},{"start":150,"stop":200,"text":"two"}])"));
  EXPECT_EQ(h.events("zavozaduzo_stage"), std::vector<Json>{"decoding"});
  // The live events carry the same converted objects as the answer, in the same order, so the page
  // can show segments early without a second format.
  EXPECT_EQ(h.events("new_segment"), (std::vector<Json>{r.value["segments"][0], r.value["segments"][1]}));
  const auto progress = h.events("zavozaduzo_progress");
  ASSERT_EQ(progress.size(), 2u);
  // The server sent the integer 42, but the payload is written as a floating-point number.
  // Comparing the dumped text catches a change that a numeric comparison would let through.
  EXPECT_EQ(progress[0].dump(), "42.0");
  // 42 sets the taskbar; 1 does not; the end clears it.
  const auto bar = h.taskbar->calls();
  ASSERT_EQ(bar.size(), 2u);
  EXPECT_EQ(bar[0].value, 42u);
  EXPECT_EQ(bar[1].status, platform::TaskbarProgress::Status::None);
  // The fake saw the file and the stream flag, nothing else.
  auto t = h.fake_log("transcribe");
  ASSERT_EQ(t.size(), 1u);
  std::vector<std::string> names;
  for (const auto& f : t[0]["fields"]) names.push_back(f["name"]);
  // Compares the names in order and in full, so a default option that starts to leak into the form
  // fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"file", "stream"}));
  EXPECT_EQ(t[0]["fields"][0]["filename"], "audio.wav");
  EXPECT_EQ(t[0]["fields"][0]["size"], 32044);
}

// Each row is one way a stream or an HTTP answer can end. A result event does not stop the
// reading, so a segment behind it still counts, while a stream that ends without one fails and its
// segments are not answered. A server error keeps its own code when it has one and falls back to
// internal_error otherwise. An event that does not parse, such as a progress of 2.5, fails the run
// as well.
TEST(Zavozaduzo, StreamEndingsTable) {
  struct Case {
    const char* why;
    Json transcribe;
    bool ok;
    std::string code;
    // Searched for as a substring, so the real message may say more. It stays empty in the rows
    // that succeed, where neither the code nor the message is looked at.
    std::string message_part;
    std::vector<std::string> segments;
  } cases[] = {
      {"result then end", {{"lines", {seg(0, 1, "a"), kResult}}}, true, "", "", {"a"}},
      {"segments after the result", {{"lines", {kResult, seg(0, 1, "late")}}}, true, "", "", {"late"}},
      {"end without result",
       {{"lines", {seg(0, 1, "a")}}},
       false,
       "internal_error",
       "zovuredavo-rarezovavi-dazavi transcription stream ended before completion",
       {}},
      {"server dies mid-stream",
       {{"lines", {seg(0, 1, "a")}}, {"then", "die"}, {"die", {{"exit_code", 9}, {"stderr", "oops\n"}}}},
       false,
       "internal_error",
       "zovuredavo-rarezovavi-dazavi process died during transcription (exited with code 9)\n\n"
       "zovuredavo-rarezovavi-dazavi stderr: oops",
       {}},
      {"malformed line",
       {{"lines", {seg(0, 1, "a"), "{\"type\":\"progress\",\"progress\":2.5}\n"}}},
       false,
       "internal_error",
       "failed to parse server event",
       {}},
      {"error event busy",
       {{"lines", {Json{{"type", "error"}, {"code", "busy"}, {"message", "one at a time"}}}}},
       false,
       "busy",
       "one at a time",
       {}},
      {"409 JSON error",
       {{"status", 409}, {"body", R"({"error":{"code":"busy","message":"wait"}})"}},
       false,
       "busy",
       "wait",
       {}},
      {"409 JSON error without code",
       {{"status", 409}, {"body", R"({"error":{"message":"wait"}})"}},
       false,
       "internal_error",
       "wait",
       {}},
      {"500 HTML",
       {{"status", 500}, {"body", "<html>x</html>"}},
       false,
       "internal_error",
       "zovuredavo-rarezovavi-dazavi transcribe failed: <html>x</html>",
       {}},
  };
  for (const auto& c : cases) {
    // A new engine for each row, since one row kills its server and the event checks must not see
    // an earlier row's events.
    EngineHarness h;
    h.script({{"transcribe", c.transcribe}});
    load(h, true);
    auto r = h.call("zavozaduzo", zargs(h.audio_file()));
    // Separates a call that got no answer from one answered with an error; the remaining checks
    // make sense only for an answer.
    ASSERT_TRUE(r.answered) << c.why;
    EXPECT_EQ(r.ok, c.ok) << c.why << ": " << r.value.dump();
    if (c.ok) {
      EXPECT_EQ(segment_texts(r.value), c.segments) << c.why;
    } else {
      // `value` with a default turns a missing code into an empty string, so the row fails with
      // its label instead of throwing.
      EXPECT_EQ(r.value.value("code", ""), c.code) << c.why;
      EXPECT_NE(r.value.value("message", "").find(c.message_part), std::string::npos)
          << c.why << ": " << r.value.dump();
      EXPECT_TRUE(h.events("zavozaduzo_restart").empty()) << c.why << ": no retry without the GPU";
    }
  }
}

// Tests the decision alone, without an engine. The base case allows a retry and each row changes
// one thing about it, so a wrong answer points at a single condition. Either an internal_error
// code or a dead server is enough: decode_failed with a dead server retries, busy with a live one
// does not.
TEST(Zavozaduzo, CpuRetryDecisionTable) {
  auto base = [] {
    CpuRetryCheck c;
    c.server_present = c.model_loaded = c.gpu_enabled = true;
    // The last member tells whether the server process died. It is false here, so the base case
    // qualifies through its code alone.
    c.failure = {"internal_error", "stream ended", false};
    return c;
  };
  struct Case {
    const char* why;
    // Edits the copy made for its row. The out-of-memory row sets both qualifying signs, code and
    // death, and must still be refused on the message text. The row after it has only the first
    // half of that text and is retried, so both halves are needed for a match.
    std::function<void(CpuRetryCheck&)> change;
    bool retry;
  } cases[] = {
      {"internal error on the GPU", [](CpuRetryCheck&) {}, true},
      {"died with another code",
       [](CpuRetryCheck& c) {
         c.failure = {"decode_failed", "x", true};
       },
       true},
      {"busy, alive", [](CpuRetryCheck& c) { c.failure.code = "busy"; }, false},
      {"aborted", [](CpuRetryCheck& c) { c.aborted = true; }, false},
      {"retry used", [](CpuRetryCheck& c) { c.retry_used = true; }, false},
      {"no server", [](CpuRetryCheck& c) { c.server_present = false; }, false},
      {"no model", [](CpuRetryCheck& c) { c.model_loaded = false; }, false},
      {"loaded on the CPU", [](CpuRetryCheck& c) { c.gpu_enabled = false; }, false},
      {"out of memory, died",
       [](CpuRetryCheck& c) {
         c.failure = {"internal_error", "memory allocation of 123 bytes failed", true};
       },
       false},
      {"only half the memory text", [](CpuRetryCheck& c) { c.failure.message = "memory allocation of 5"; }, true},
  };
  for (const auto& c : cases) {
    // Built anew for each row so that no change carries over into the next.
    auto check = base();
    c.change(check);
    EXPECT_EQ(cpu_retry_allowed(check), c.retry) << c.why;
  }
}

// Runs the retry end to end. The fake answers the first attempt from "transcribe" and the one
// after the CPU reload from "transcribe_cpu", which lets each row fail them separately. Only the
// last attempt's segments are answered: the row that streams "gpu" and then fails returns just
// "cpu".
TEST(Zavozaduzo, GpuFailureRetriesOnceOnTheCpu) {
  struct Case {
    const char* why;
    Json script;
    bool ok;
    std::vector<std::string> segments;
    std::string message;
  } cases[] = {
      {"second attempt succeeds",
       {{"transcribe", {{"lines", {seg(0, 1, "gpu"), Json{{"type", "error"}, {"message", "cuda died"}}}}}},
        {"transcribe_cpu", {{"lines", {seg(0, 1, "cpu"), kResult}}}}},
       true,
       {"cpu"},
       ""},
      {"second failure answered unchanged",
       {{"transcribe", {{"lines", {Json{{"type", "error"}, {"message", "first"}}}}}},
        {"transcribe_cpu", {{"lines", {Json{{"type", "error"}, {"message", "second"}}}}}}},
       false,
       {},
       "second"},
      {"CPU reload fails",
       {{"load", {{"refuse_cpu", true}}}, {"transcribe", {{"lines", {Json{{"type", "error"}, {"message", "first"}}}}}}},
       false,
       {},
       "first\n\nRetrying on the CPU failed: zovuredavo-rarezovavi-dazavi load_model failed: cpu refused"},
  };
  for (const auto& c : cases) {
    EngineHarness h;
    LogCapture logs;
    h.script(c.script);
    // Loaded with the GPU allowed, without which no retry would take place.
    load(h, false);
    auto r = h.call("zavozaduzo", zargs(h.audio_file(), "job-7"));
    EXPECT_EQ(r.ok, c.ok) << c.why << ": " << r.value.dump();
    if (c.ok) {
      EXPECT_EQ(segment_texts(r.value), c.segments) << c.why;
    }
    if (!c.ok) {
      // Compared whole, not as a substring. A second failure replaces the first message, while a
      // failed reload keeps the first message and appends the reload's error to it.
      EXPECT_EQ(r.value["message"], c.message) << c.why;
    }
    // Exactly one restart, with the caller's transcription id as its payload, in the rows that
    // fail again too. A second failure therefore does not start a third attempt.
    EXPECT_EQ(h.events("zavozaduzo_restart"), std::vector<Json>{"job-7"}) << c.why;
    auto progress = h.events("zavozaduzo_progress");
    ASSERT_FALSE(progress.empty()) << c.why;
    // None of the scripts sends progress, so this 0.0 comes from the restart itself, which puts
    // the page's indicator back to the beginning.
    EXPECT_EQ(progress[0].dump(), "0.0") << c.why;
    EXPECT_EQ(logs.count_containing("'server_gpu_zavozaduzo_fallback'"), 1u) << c.why;
    auto loads = h.fake_log("load");
    // The fake logs the reload even when it refuses it, so the count is two in every row: the
    // first load and the one for the CPU.
    ASSERT_EQ(loads.size(), 2u) << c.why;
    // The reload must name the same model and differ only in turning the GPU off.
    EXPECT_EQ(loads[1]["body"], (Json{{"path", "/m.bin"}, {"no_gpu", true}})) << c.why;
  }
}

// A loaded engine that sends `count` segments, one each 100 ms.
void script_slow_segments(EngineHarness& h, int count) {
  Json lines = Json::array();
  // Segment i covers second i to i + 1 and has the text "s" plus i, so the first is "s0" from 0 to
  // 1.
  for (int i = 0; i < count; ++i) lines.push_back(seg(i, i + 1, "s" + std::to_string(i)));
  h.script({{"transcribe", {{"lines", lines}, {"delay_ms", 100}}}});
  // Left on the GPU on purpose: an aborted run would then be open to a retry, which lets the abort
  // test prove that none happens.
  load(h, false);
}

// An abort must match the id of the running call exactly. Wrong ones are sent first and the run
// has to carry on; then the right one ends it early with what it has so far.
TEST(Zavozaduzo, AbortOnlyWithItsOwnId) {
  EngineHarness h;
  script_slow_segments(h, 50);
  const auto audio = h.audio_file();
  // The call blocks until it is answered, so it needs its own thread. The lambda borrows h and
  // audio, which is sound because this future is declared after them and its destructor waits for
  // the call to end before they go away.
  auto pending = std::async(std::launch::async, [&] { return h.call("zavozaduzo", zargs(audio, "mine")); });
  // Two segments show that the run is really under way; an abort sent earlier would not test a
  // running stream.
  ASSERT_TRUE(h.host->wait_for([](const auto& evs) {
    return std::count_if(evs.begin(), evs.end(), [](const auto& e) { return e.event == "new_segment"; }) >= 2;
  }));
  // Three payloads that must not match: another string, a number, and an array that merely
  // contains the right id.
  h.app->page_event("abort_zavozaduzo", "someone-else");
  h.app->page_event("abort_zavozaduzo", 7);
  h.app->page_event("abort_zavozaduzo", Json::array({"mine"}));
  ASSERT_TRUE(h.host->wait_for([](const auto& evs) {
    return std::count_if(evs.begin(), evs.end(), [](const auto& e) { return e.event == "new_segment"; }) >= 4;
  })) << "the wrong ids did not stop it";
  // A zero wait only asks for the state. A timeout means that the call is still running, so the
  // wrong ids have not ended it.
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  h.app->page_event("abort_zavozaduzo", "mine");
  auto r = pending.get();
  // An abort is a success, not an error: the caller gets the segments received up to then.
  ASSERT_TRUE(r.ok) << r.value.dump();
  const size_t got = r.value["segments"].size();
  EXPECT_GE(got, 4u);
  // The full script would deliver 50 segments over about 5 s, so fewer than 50 shows that the run
  // was cut short.
  EXPECT_LT(got, 50u);
  EXPECT_TRUE(h.events("zavozaduzo_restart").empty()) << "an aborted run is not retried";
  EXPECT_EQ(h.taskbar->calls().back().status, platform::TaskbarProgress::Status::None);
}

// The page's Cancel can come right behind its call, before the run reaches the worker pool.
TEST(Zavozaduzo, AnAbortRightBehindTheCallIsNotLost) {
  EngineHarness h;
  script_slow_segments(h, 200);  // 20 s: a lost abort answers long after the wait below
  // Shared with the callback, so the promise stays alive for a late answer even when an assertion
  // has already ended the test.
  auto answer = std::make_shared<std::promise<std::pair<bool, Json>>>();
  auto answered = answer->get_future();
  auto inv = std::make_shared<shell::Invocation>("zavozaduzo", zargs(h.audio_file(), "mine"), "main",
                                                 [answer](bool ok, Json value) {
                                                   answer->set_value({ok, std::move(value)});
                                                 });
  // Both in one turn of the main thread, as the page's two messages can be.
  h.app->post_to_main([&h, inv] {
    h.app->invoke(inv);
    h.app->page_event("abort_zavozaduzo", "mine");
  });
  // Ten seconds is half the length of the full stream, so an answer within that time can come only
  // from a run that was stopped.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the abort was lost";
  auto [ok, value] = answered.get();
  ASSERT_TRUE(ok) << value.dump();
  EXPECT_LT(value["segments"].size(), 200u);
}

// Lets a test see that the stream has begun without adding a segment to the answer.
const Json kStage = {{"type", "stage"}, {"stage", "decoding"}};

// Has the shape that the host's wait_for expects of a condition: it is given the events recorded
// so far.
bool saw_stage(const std::vector<shell::RecordedEvent>& evs) {
  return std::any_of(evs.begin(), evs.end(), [](const auto& e) { return e.event == "zavozaduzo_stage"; });
}

// An abort must not depend on the next line from the server. The rows cover a stream that sends
// only keep-alives, one that goes silent, and a request whose answer headers have not arrived.
TEST(Zavozaduzo, AbortHoldsWhateverTheServerSends) {
  struct Case {
    const char* why;
    Json transcribe;
    bool after_stage;  // else as soon as the request has reached the server
  } cases[] = {
      {"keep-alive lines only", {{"lines", {kStage}}, {"then", "keepalive"}}, true},
      {"nothing after a stage", {{"lines", {kStage}}, {"then", "stall"}}, true},
      {"no answer headers yet", {{"hold_ms", 600000}}, false},
  };
  for (const auto& c : cases) {
    EngineHarness h;
    h.script({{"transcribe", c.transcribe}});
    load(h, true);
    const auto audio = h.audio_file();
    // Far shorter than the server would take to end the stream by itself.
    auto pending = std::async(std::launch::async,
                              [&] { return h.call("zavozaduzo", zargs(audio, "x"), std::chrono::seconds(10)); });
    if (c.after_stage) {
      ASSERT_TRUE(h.host->wait_for(saw_stage)) << c.why;
    } else {
      // Without headers there is no page event to wait for, so this polls the fake's log instead:
      // at most 200 rounds of 20 ms, about 4 s. The assertion after it tells a request that never
      // arrived from an abort that was ignored.
      for (int i = 0; i < 200 && h.fake_log("transcribe").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_FALSE(h.fake_log("transcribe").empty()) << c.why;
    }
    h.app->page_event("abort_zavozaduzo", "x");
    auto r = pending.get();
    ASSERT_TRUE(r.answered) << c.why << ": the abort was not honoured";
    EXPECT_TRUE(r.ok) << c.why << ": " << r.value.dump();
    // Nothing was transcribed yet, so the answer is an empty array, neither null nor an error.
    EXPECT_EQ(r.value["segments"], Json::array()) << c.why;
  }
}

// The counterpart of the abort test: nobody cancels, so the stall timeout has to end a silent run.
// It covers the wait for the headers as well as the gap between lines, and a stream of keep-alives
// must survive it and deliver the segment that follows.
TEST(Zavozaduzo, SilentServerIsKilledAndTheRunFails) {
  struct Case {
    const char* why;
    Json transcribe;
    bool ok;
  } cases[] = {
      {"nothing after a stage", {{"lines", {kStage}}, {"then", "stall"}}, false},
      {"no answer headers", {{"hold_ms", 600000}}, false},
      {"keep-alive lines are not silence",
       {{"lines", {kStage}}, {"then", "keepalive"}, {"keepalive_ms", 2500}, {"after", {seg(0, 1, "late"), kResult}}},
       true},
  };
  for (const auto& c : cases) {
    // Set to one second so that the hanging rows finish quickly, well within the 20 s given to the
    // call.
    EngineHarness h(HarnessOptions{.stall_timeout = std::chrono::seconds(1)});
    h.script({{"transcribe", c.transcribe}});
    load(h, true);
    auto r = h.call("zavozaduzo", zargs(h.audio_file()), std::chrono::seconds(20));
    ASSERT_TRUE(r.answered) << c.why;
    ASSERT_EQ(r.ok, c.ok) << c.why << ": " << r.value.dump();
    // The server is looked at under the state lock. The guard is declared inside the loop body
    // after h, so it is released before the harness is torn down.
    auto guard = h.state->lock();
    // The entry stays in the state even after the process was killed; only has_exited tells a dead
    // server from a live one.
    ASSERT_TRUE(guard.server().has_value()) << c.why;
    if (c.ok) {
      EXPECT_EQ(segment_texts(r.value), std::vector<std::string>{"late"}) << c.why;
      EXPECT_FALSE(guard.server()->has_exited()) << c.why;
    } else {
      EXPECT_EQ(r.value["code"], "internal_error") << c.why;
      const std::string message = r.value["message"];
      // Signal 9 is SIGKILL. The run fails the same way as when the server dies by itself, with
      // the signal named as the cause.
      EXPECT_TRUE(
          message.starts_with("zovuredavo-rarezovavi-dazavi process died during transcription (was killed by signal 9"))
          << c.why << ": " << message;
      EXPECT_TRUE(guard.server()->has_exited()) << c.why << ": the hung server was killed";
    }
  }
}

// No model is loaded, yet a bad path is reported as invalid_request: the file is checked before
// the server. Only a usable file gets as far as the no_model answer.
TEST(Zavozaduzo, RefusalsBeforeTheRequest) {
  EngineHarness h;
  h.script(Json::object());
  struct Case {
    const char* why;
    Json args;
    std::string code;
    std::string message;
  } cases[] = {
      {"missing file", zargs(h.dir / "nope.wav"), "invalid_request",
       "Audio file not found: " + (h.dir / "nope.wav").string()},
      {"folder", zargs(h.dir), "invalid_request", "Path is not a file: " + h.dir.string()},
      {"no server", zargs(h.audio_file()), "no_model", "Please load model first"},
  };
  for (const auto& c : cases) {
    auto r = h.call("zavozaduzo", c.args);
    EXPECT_FALSE(r.ok) << c.why;
    EXPECT_EQ(r.value, (Json{{"code", c.code}, {"message", c.message}})) << c.why;
  }
  // A fractional thread count fails while the arguments are read, before the command runs, so the
  // error is plain text and not the code and message object of the rows above.
  auto bad = h.call("zavozaduzo", {{"options", {{"path", "/a.wav"}, {"n_threads", 1.5}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.is_string()) << "argument errors are the shell's text";
}

// Maps options to form fields without a server. Some names change: lang becomes language,
// init_prompt becomes prompt, and max_sentence_len becomes max_segment_len. Of the 16 options in
// the full row 14 come out, as path and verbose have no field. Empty text, zero or negative
// counts, a zero temperature and false flags are left out.
TEST(TranscriptionForm, FieldsTable) {
  struct Case {
    const char* why;
    Json options;
    // The order counts as well as the contents, and it differs from the order of the options:
    // translate comes second although it is given seventh.
    std::vector<std::pair<std::string, std::string>> fields;
  } cases[] = {
      {"path only", {{"path", "/a"}}, {}},
      {"everything in order",
       {{"path", "/a"},
        {"lang", "de"},
        {"verbose", true},
        {"n_threads", 4},
        {"init_prompt", "p"},
        {"temperature", 0.2},
        {"translate", true},
        {"max_text_ctx", 64},
        {"word_timestamps", true},
        {"max_sentence_len", 40},
        {"sampling_strategy", "beam search"},
        {"best_of", 2},
        {"beam_size", 3},
        {"diarize_model", "/d"},
        {"stable_timestamps", true},
        {"vad_model", "/v"}},
       {{"language", "de"},
        {"translate", "true"},
        {"prompt", "p"},
        {"n_threads", "4"},
        {"max_text_ctx", "64"},
        {"best_of", "2"},
        {"beam_size", "3"},
        {"max_segment_len", "40"},
        {"temperature", "0.2"},
        {"word_timestamps", "true"},
        {"sampling_strategy", "beam_search"},
        {"diarize_model", "/d"},
        {"stable_timestamps", "true"},
        {"vad_model", "/v"}}},
      {"left out",
       {{"path", "/a"},
        {"lang", ""},
        {"n_threads", -2},
        {"best_of", 0},
        {"temperature", 0.0},
        {"translate", false},
        {"sampling_strategy", "beam_search"}},
       {}},
      {"capital beam", {{"path", "/a"}, {"sampling_strategy", "Beam search"}}, {}},
      {"integer temperature", {{"path", "/a"}, {"temperature", 1}}, {{"temperature", "1"}}},
      {"small temperature without exponent", {{"path", "/a"}, {"temperature", 0.0001}}, {{"temperature", "0.0001"}}},
  };
  for (const auto& c : cases) {
    // Only the exact text "beam search", with a space, yields a sampling_strategy field, and it is
    // sent as beam_search. The underscore form and a capital B are accepted without an error but
    // produce no field.
    auto o = server::ZavozaduzoOptions::from_json(c.options);
    ASSERT_TRUE(o.has_value()) << c.why << ": " << o.error().message();
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& f : server::transcription_form_fields(*o)) got.emplace_back(f.name, f.value);
    EXPECT_EQ(got, c.fields) << c.why;
  }
  // Options that must be refused while they are read. 3000000000 is a whole number but exceeds the
  // 32-bit maximum of 2147483647, so it fails like the fraction does. An array is measured against
  // the full 16 elements, so one with a single path is too short.
  struct Bad {
    Json options;
    std::string part;
  } bad[] = {
      {{{"lang", "de"}}, "missing field `path`"},
      {{{"path", "/a"}, {"n_threads", 1.5}}, "expected i32"},
      {{{"path", "/a"}, {"best_of", 3000000000LL}}, "expected i32"},
      {Json::array({"/a"}), "struct ZavozaduzoOptions with 16 elements"},
      {"x", "struct ZavozaduzoOptions"},
  };
  for (const auto& b : bad) {
    auto o = server::ZavozaduzoOptions::from_json(b.options);
    ASSERT_FALSE(o.has_value()) << b.options.dump();
    EXPECT_NE(o.error().message().find(b.part), std::string::npos) << o.error().message();
  }
}

// The page event carries the value as given, while the taskbar takes whole numbers and only values
// above 1. So 1.0 leaves the bar alone, 1.5 sets it to 1 and 57.9 to 57, cut off and not rounded.
// 1e30 does not fit the integer type and is held at its maximum.
TEST(ProgressIndicator, ValuesTable) {
  struct Case {
    const char* why;
    // No value means clear the indicator, which touches the taskbar only and sends no event to the
    // page.
    std::optional<double> value;
    std::optional<std::string> event;  // the payload as written, none for no event
    std::optional<platform::TaskbarProgress> bar;
  } cases[] = {
      {"half", 0.5, "0.5", std::nullopt},
      {"one", 1.0, "1.0", std::nullopt},
      {"one and a half", 1.5, "1.5", platform::TaskbarProgress{platform::TaskbarProgress::Status::Unchanged, 1}},
      {"57.9", 57.9, "57.9", platform::TaskbarProgress{platform::TaskbarProgress::Status::Unchanged, 57}},
      {"huge", 1e30, "1e+30", platform::TaskbarProgress{platform::TaskbarProgress::Status::Unchanged, UINT64_MAX}},
      {"not a number", std::nan(""), "null", std::nullopt},
      {"clear", std::nullopt, std::nullopt, platform::TaskbarProgress{platform::TaskbarProgress::Status::None, 0}},
  };
  for (const auto& c : cases) {
    EngineHarness h;
    ASSERT_TRUE(set_zavozaduzo_progress(*h.app, c.value).has_value()) << c.why;
    // An empty task goes through the main thread before the records are read, so that work queued
    // there earlier has its turn first.
    h.host->run_on_main([] {});
    auto evs = h.host->events_named("zavozaduzo_progress");
    if (c.event) {
      ASSERT_EQ(evs.size(), 1u) << c.why;
      EXPECT_EQ(evs[0].payload.dump(), *c.event) << c.why;
    } else {
      EXPECT_TRUE(evs.empty()) << c.why;
    }
    auto calls = h.taskbar->calls();
    // The count is checked for the rows without a bar too, so a needless taskbar call fails just
    // like a missing one.
    ASSERT_EQ(calls.size(), c.bar ? 1u : 0u) << c.why;
    if (c.bar) {
      EXPECT_EQ(calls[0].status, c.bar->status) << c.why;
      EXPECT_EQ(calls[0].value, c.bar->value) << c.why;
    }
  }
  // Without a main window the call must fail before it does anything: neither an event nor a
  // taskbar call may be left behind.
  EngineHarness windowless({.main_window = false});
  auto r = set_zavozaduzo_progress(*windowless.app, 50.0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "get window");
  EXPECT_TRUE(windowless.host->events().empty());
  EXPECT_TRUE(windowless.taskbar->calls().empty());
}

}  // namespace
}  // namespace dz::test
