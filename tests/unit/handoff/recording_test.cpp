// A paired phone's recording through the real endpoint and the real transcription server with a
// generated tiny model: the events the phone reads, the activity the window sees, the saved file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "harness.hpp"
#include "platform/local_time.hpp"
#include "src/handoff/pairing_store.hpp"
#include "src/handoff/protocol.hpp"
#include "src/handoff/transcribe.hpp"

namespace dz::test {
namespace {

using namespace dz::handoff;
using namespace std::chrono_literals;

// Made once per run: the generated model and about 10 s of speech as 16 kHz mono WAV.
struct Fixtures {
  // The recording and the model live in one temporary folder, so removing that folder cleans up
  // both.
  fs::path dir, model, speech;
  Fixtures() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/dz-handoff-fixtures-XXXXXX";
    dir = ::mkdtemp(tmpl);
    model = dir / "tiny-test.bin";
    speech = dir / "speech.wav";
    const std::string make = "python3 '" + std::string(DZ_SOURCE_DIR) +
                             "/tests/fixtures/make_model.py' --kind tiny-test --seed 3 --out '" + model.string() +
                             "' >/dev/null";
    // A constructor cannot use the ASSERT macros, which return from the function. A failed command
    // is therefore reported here, and the tests still run on whatever files exist.
    EXPECT_EQ(std::system(make.c_str()), 0);
    const std::string raw = (dir / "raw.wav").string();
    // espeak-ng picks its own sample rate, so sox converts the result to 16 kHz, mono, 16 bit and
    // appends one second of silence. The && keeps sox from running on a file that espeak-ng failed
    // to write.
    const std::string speak =
        "espeak-ng -s 120 -w '" + raw +
        "' 'The phone sends a recording to the desktop, which saves it, loads the model and writes the text back "
        "while the user waits for the transcript to arrive.' && sox '" +
        raw + "' -r 16000 -c 1 -b 16 '" + speech.string() + "' pad 0 1";
    EXPECT_EQ(std::system(speak.c_str()), 0);
  }
  ~Fixtures() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which matters inside a
    // destructor.
    fs::remove_all(dir, ec);
  }
};

// The static is built on the first call, so a run that selects only tests without a model never
// starts Python or espeak-ng. Later calls share the same files, which tests must therefore leave
// unchanged.
const Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

// Gives each test its own started harness with one paired phone, whose credential header() puts
// into the requests.
class PhoneRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    h.start();
    phone = h.pair();
  }
  void use_model(const std::string& path) { h.set_setting("model.path", path); }
  // Passing nullopt leaves the key out altogether, which is how a phone that sends no file name
  // looks to the desktop.
  json header(std::optional<std::string> filename = "memo.wav") {
    json out{{"token", phone.credential}};
    if (filename) out["filename"] = *filename;
    return out;
  }
  // Lists the states in the order the harness recorded them, so a test can compare the whole
  // sequence at once.
  std::vector<std::string> activity_states() {
    std::vector<std::string> out;
    for (const auto& a : h.events("handoff_activity")) out.push_back(a["state"]);
    return out;
  }
  HandoffHarness h;
  HandoffHarness::Paired phone;
};

TEST_F(PhoneRecording, SpeechIsSavedTranscribedAndStreamedBack) {
  use_model(fixtures().model.string());
  h.set_setting("model.noGpu", true);
  const std::string audio = read_bytes(fixtures().speech);
  // 16000 samples of 2 bytes for 8 seconds is 256000 bytes. A shorter file means the speech was
  // not generated properly, and the checks below would say little.
  ASSERT_GT(audio.size(), 16000u * 2 * 8);
  auto events = h.request(header("memo.WAV"), audio);
  // The shortest good stream is accepted, two statuses and done. Stopping here also protects the
  // fixed indexes used next.
  ASSERT_GE(events.size(), 4u) << types_of(events);
  EXPECT_EQ(events[0], json({{"type", "accepted"}}));
  EXPECT_EQ(events[1], json({{"type", "status"}, {"phase", "loading_model"}}));
  EXPECT_EQ(events[2], json({{"type", "status"}, {"phase", "transcribing"}}));
  const json done = events.back();
  ASSERT_EQ(done["type"], "done") << done.dump();
  std::size_t segments = 0;
  // Events 0 to 2 were checked above and the last one is done, so the loop covers what lies
  // between. With 6 events it visits 3 and 4.
  for (std::size_t i = 3; i + 1 < events.size(); ++i) {
    const std::string type = events[i]["type"];
    EXPECT_TRUE(type == "progress" || type == "segment") << events[i].dump();
    if (type == "segment") {
      ++segments;
      // The phone must find the speaker key with a null value, while the window's copy of the
      // segments further down must not have the key at all.
      EXPECT_TRUE(events[i].contains("speaker") && events[i]["speaker"].is_null()) << events[i].dump();
      EXPECT_FALSE(events[i].contains("words"));
    }
  }
  const std::string saved = done["savedPath"];
  EXPECT_TRUE(fs::path(saved).filename().string().starts_with("phone-"));
  EXPECT_EQ(fs::path(saved).extension(), ".wav");
  EXPECT_EQ(fs::path(saved).parent_path(), h.staging());
  // Comparing hashes shows that the upload was stored byte for byte, and a failure prints two
  // short strings instead of the whole recording.
  EXPECT_EQ(sha256_hex(read_bytes(saved)), sha256_hex(audio));
  // The seconds must be a whole number. The JSON library keeps signed and unsigned integers apart,
  // so either kind is accepted and a fraction is not.
  EXPECT_TRUE(done["processingTimeSec"].is_number_unsigned() || done["processingTimeSec"].is_number_integer());

  // Activity events reach the window separately from the phone's stream, so having read done does
  // not prove that all four have been recorded yet.
  ASSERT_TRUE(h.wait_events("handoff_activity", 4));
  EXPECT_EQ(activity_states(), (std::vector<std::string>{"receiving", "loading_model", "transcribing", "done"}));
  const json activity = h.events("handoff_activity").back();
  EXPECT_EQ(activity["savedPath"], saved);
  EXPECT_EQ(activity["name"], "memo");
  EXPECT_EQ(activity["modelPath"], fixtures().model.string());
  EXPECT_FALSE(activity.contains("language"));
  // The window must get as many segments as the phone was sent one by one.
  EXPECT_EQ(activity["segments"].size(), segments);
  for (const auto& s : activity["segments"]) EXPECT_FALSE(s.contains("speaker")) << s.dump();
}

TEST_F(PhoneRecording, APlaylistNamingADesktopFileIsNotTranscribed) {
  use_model(fixtures().model.string());
  h.set_setting("model.noGpu", true);
  // This file holds real speech, so if the playlist were followed the result would be a segment
  // with its words and not just a different error.
  const fs::path meeting = h.dir / "Private" / "meeting.mp3";
  fs::create_directories(meeting.parent_path());
  const std::string encode =
      "ffmpeg -nostdin -loglevel error -i '" + fixtures().speech.string() + "' '" + meeting.string() + "'";
  ASSERT_EQ(std::system(encode.c_str()), 0);
  // A well-formed HLS playlist whose single entry is a file URL to the meeting. It is uploaded as
  // memo.m4a, so the name does not give away what the bytes are.
  const std::string playlist =
      "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfile://" + meeting.string() + "\n#EXT-X-ENDLIST\n";
  auto events = h.request(header("memo.m4a"), playlist);
  ASSERT_FALSE(events.empty());
  // Looks at every event, not only the last, because text that had already been streamed would
  // have left the desktop even if an error followed.
  for (const auto& e : events) EXPECT_NE(e["type"], "segment") << e.dump();
  EXPECT_EQ(events.back()["type"], "error") << types_of(events);
  EXPECT_EQ(events.back()["code"], "invalid_audio") << events.back().dump();
  // The wording is checked as well as the code, since invalid_audio alone would not show that the
  // playlist format itself was the reason for the refusal.
  EXPECT_NE(events.back().dump().find("hls is not a format"), std::string::npos) << events.back().dump();
}

TEST_F(PhoneRecording, NamesOfSavedRecordings) {
  use_model("   ");  // each request stops after saving, which is all this looks at
  struct Row {
    std::optional<std::string> filename;
    std::string extension;
  };
  // An extension is kept in lower case when it is short and made of letters and digits. Nine
  // letters, a hyphen or no extension at all give .m4a instead. The dot in dir/a.b/noext belongs
  // to a folder and does not count, and ../../x.mp3 contributes its extension but none of its
  // path.
  const Row rows[] = {{"memo.WAV", ".wav"},   {std::nullopt, ".m4a"}, {"memo.abcdefghi", ".m4a"},
                      {"memo.m-4a", ".m4a"},  {"clip.Opus", ".opus"}, {"dir/a.b/noext", ".m4a"},
                      {"../../x.mp3", ".mp3"}};
  for (const auto& row : rows) {
    // Emptying the folder before each request lets the count below mean exactly one new file.
    for (const auto& f : h.staged_files()) fs::remove(f);
    auto events = h.request(header(row.filename), "audio bytes");
    ASSERT_EQ(types_of(events), "accepted error") << row.extension;
    auto files = h.staged_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), row.extension) << files[0];
    EXPECT_EQ(files[0].parent_path(), h.staging());
  }
  // A name taken in this second gets "-1": every name of the next few seconds is taken.
  for (const auto& f : h.staged_files()) fs::remove(f);
  const auto now = std::chrono::system_clock::now();
  // The request may be handled a moment after now is read, so the names of this second and the
  // next three are all taken. Taking only the current one would fail whenever the clock ticked in
  // between.
  for (int s = 0; s < 4; ++s) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
    std::tm tm{};
    // The saved name carries local time, so the stamp is built from local time too. A UTC stamp
    // would miss the collision in most time zones.
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H-%M-%S", &tm);
    // Index 0 gives the plain name without a suffix, and m4a is the extension that a request
    // without a file name receives.
    std::ofstream(h.staging() / recording_name(stamp, 0, "m4a")) << "taken";
  }
  ASSERT_EQ(types_of(h.request(header(std::nullopt), "more bytes")), "accepted error");
  std::size_t suffixed = 0;
  // The seconds in a stamp have two digits, so a taken name can end in "-01" but never in "-1".
  // Only the new recording can match.
  for (const auto& f : h.staged_files())
    if (f.stem().string().ends_with("-1")) ++suffixed;
  EXPECT_EQ(suffixed, 1u);
}

// Both requests end before a model is needed, but at different points: empty audio leaves nothing
// on disk, while a blank model path is refused only after the recording has been saved.
TEST_F(PhoneRecording, FailuresBeforeTheModelLeaveTheRightFiles) {
  struct Row {
    const char* name;
    std::string model;
    std::string audio;
    std::string code, message;
    bool file_kept;
  };
  const Row rows[] = {
      {"no audio", fixtures().model.string(), "", "invalid_request", "No audio received", false},
      {"blank model path", " \t ", "some audio", "no_model",
       "No model is selected in Dividavido Zavozaduzo on the desktop", true},
  };
  for (const auto& row : rows) {
    for (const auto& f : h.staged_files()) fs::remove(f);
    use_model(row.model);
    // The harness keeps the events of earlier rows, so each row counts from here: its own two
    // events are at before and before + 1.
    const auto before = h.events("handoff_activity").size();
    auto events = h.request(header(), row.audio);
    ASSERT_EQ(types_of(events), "accepted error") << row.name;
    EXPECT_EQ(events[1], json({{"type", "error"}, {"code", row.code}, {"message", row.message}})) << row.name;
    EXPECT_EQ(h.staged_files().size(), row.file_kept ? 1u : 0u) << row.name;
    // Waiting for the second new event makes the two indexes below valid.
    ASSERT_TRUE(h.wait_events("handoff_activity", before + 2));
    const auto activity = h.events("handoff_activity");
    EXPECT_EQ(activity[before]["state"], "receiving");
    EXPECT_EQ(activity[before + 1], json({{"state", "error"}, {"message", row.message}})) << row.name;
  }
}

// 95 s of quiet noise: several windows, so a desktop run lasts.
fs::path long_noise(const fs::path& dir) {
  const fs::path out = dir / "long.wav";
  const std::string cmd = "sox -n -r 16000 -c 1 -b 16 '" + out.string() + "' synth 95 whitenoise vol 0.01";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return out;
}

// A condition for wait_for, which hands it the recorded events. A progress event shows that the
// desktop's run is really under way and not merely requested.
bool saw_progress(const std::vector<shell::RecordedEvent>& evs) {
  return std::any_of(evs.begin(), evs.end(), [](const auto& e) { return e.event == "zavozaduzo_progress"; });
}

// The phone must queue behind a desktop run without disturbing it, then finish once that run ends.
TEST_F(PhoneRecording, TheDesktopsRunningTranscriptionMakesThePhoneWait) {
  use_model(fixtures().model.string());
  h.set_setting("model.noGpu", true);
  h.set_setting("model.unloadTimeoutMinutes", 5);
  // The model is loaded with the same path, GPU choice and timeout as the settings above, so the
  // phone's request does not differ from what is already loaded.
  ASSERT_TRUE(
      h.call("load_model", {{"modelPath", fixtures().model.string()}, {"unloadTimeoutMinutes", 5}, {"noGpu", true}})
          .ok);
  const fs::path long_audio = long_noise(h.dir);
  // The call blocks until the transcription ends, so it runs on its own thread. A future from
  // std::async waits in its destructor, so the captured references stay valid even when an ASSERT
  // leaves the test early.
  auto desktop = std::async(std::launch::async, [&] {
    return h.call("zavozaduzo", {{"options", {{"path", long_audio.string()}}}, {"transcriptionId", "desk"}}, 300s);
  });
  // The phone may only start once the desktop holds the turn; otherwise the phone could go first
  // and nothing would be tested.
  ASSERT_TRUE(h.host->wait_for(saw_progress, 60s));
  auto phone_events =
      std::async(std::launch::async, [&] { return h.request(header(), read_bytes(fixtures().speech)); });
  // The phone waits its turn: told it is loading, nothing refused, the desktop's run untouched.
  ASSERT_TRUE(h.host->wait_for(
      [](const auto& evs) {
        return std::any_of(evs.begin(), evs.end(), [](const auto& e) {
          return e.event == "handoff_activity" && e.payload.value("state", "") == "loading_model";
        });
      },
      30s));
  // The loading_model state has been seen by now, so two more seconds without an answer mean that
  // the phone is queued and not still uploading.
  EXPECT_EQ(phone_events.wait_for(2s), std::future_status::timeout) << "the phone did not wait";
  // Ends the long run early, which frees the turn for the phone. The aborted call still has to
  // answer ok.
  h.app->page_event("abort_zavozaduzo", "desk");
  auto r = desktop.get();
  EXPECT_TRUE(r.ok) << r.value.dump();
  // A restart event here would mean that the phone's request had disturbed the server that the
  // desktop was using.
  EXPECT_TRUE(h.events("zavozaduzo_restart").empty());
  auto events = phone_events.get();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "done") << events.back().dump();
}

// Four requests with one credential run at the same time, so they contend both for the turn and
// for file names that are made from the current second.
TEST_F(PhoneRecording, SeveralPhonesAtOnceAllFinish) {
  use_model(fixtures().model.string());
  h.set_setting("model.noGpu", true);
  const std::string audio = read_bytes(fixtures().speech);
  std::vector<std::future<std::vector<json>>> phones;
  for (int i = 0; i < 4; ++i)
    phones.push_back(std::async(std::launch::async, [&] { return h.request(header(), audio); }));
  std::set<std::string> saved;
  for (auto& p : phones) {
    auto events = p.get();
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["type"], "done") << events.back().dump();
    // A set drops duplicates, so its size equals the number of phones only if no two were given
    // the same path.
    saved.insert(events.back()["savedPath"].get<std::string>());
  }
  EXPECT_EQ(saved.size(), phones.size()) << "each recording has its own file";
}

// Builds its own harness because the wait limit has to be passed at construction. One second is
// far shorter than the desktop's 95 s recording, so the phone is sure to run out of time.
TEST(PhoneWaitBound, APhonePastTheWaitIsBusyAndLeavesNoFile) {
  HandoffHarness h(server::ServerStateOptions{.turn_wait = std::chrono::seconds(1)});
  h.start();
  auto phone = h.pair();
  h.set_setting("model.path", fixtures().model.string());
  h.set_setting("model.noGpu", true);
  ASSERT_TRUE(
      h.call("load_model", {{"modelPath", fixtures().model.string()}, {"unloadTimeoutMinutes", 5}, {"noGpu", true}})
          .ok);
  const fs::path long_audio = long_noise(h.dir);
  auto desktop = std::async(std::launch::async, [&] {
    return h.call("zavozaduzo", {{"options", {{"path", long_audio.string()}}}, {"transcriptionId", "desk"}}, 300s);
  });
  ASSERT_TRUE(h.host->wait_for(saw_progress, 60s));
  auto events = h.request({{"token", phone.credential}, {"filename", "memo.wav"}}, read_bytes(fixtures().speech));
  // The phone gets a status before the refusal, so it is told that work is pending while it waits.
  ASSERT_EQ(types_of(events), "accepted status error") << (events.empty() ? "" : events.back().dump());
  EXPECT_EQ(events[2]["code"], "busy");
  EXPECT_EQ(events[2]["message"], "another transcription is running; gave up after waiting 1 s for it");
  // The phone can send the recording again after busy, so the saved copy must go. A missing model,
  // by contrast, leaves the recording in place.
  EXPECT_TRUE(h.staged_files().empty()) << "the refused recording stayed in the staging folder";
  // The abort comes after the checks, because ending the desktop's run any earlier would give the
  // phone its turn.
  h.app->page_event("abort_zavozaduzo", "desk");
  EXPECT_TRUE(desktop.get().ok);
}

TEST(PhoneHungServer, AServerThatStallsMidStreamIsKilled) {
  // Replaces the server with a scripted program and cuts the allowed silence to one second, so the
  // test need not sit through a long stall.
  HandoffHarness h(server::ServerStateOptions{.program = fs::path(DZ_FAKE_SERVER), .stall_timeout = 1s});
  const fs::path script = h.dir / "script.json";
  // What the scripted server says about its model. With requires_vad false, no voice-activity
  // model file is needed for the request to go on.
  const json metadata = {{"format", "ggml"},
                         {"capabilities",
                          {{"engine", "whisper"},
                           {"requires_vad", false},
                           {"languages", json::array()},
                           {"language_detection", true},
                           {"streaming", true},
                           {"translation", false},
                           {"timestamps", true},
                           {"text_prompts", true}}}};
  // The server sends one stage line and one segment, then stays silent with the response still
  // open. The metadata goes in as dumped text, so it is JSON inside a JSON string.
  std::ofstream(script) << json{
      {"metadata", {{"body", metadata.dump()}}},
      {"transcribe",
       {{"lines",
         {{{"type", "stage"}, {"stage", "transcribing"}},
          {{"type", "segment"}, {"start", 0.0}, {"end", 1.0}, {"text", "first"}}}},
        {"then", "stall"}}}}.dump();
  ::setenv("DZ_FAKE_SERVER_SCRIPT", script.c_str(), 1);
  // The variable has to be set before a server is started, since a child process inherits the
  // environment of that moment. It is unset after the request so that later tests do not see it.
  h.start();
  auto phone = h.pair();
  h.set_setting("model.path", (h.dir / "model.bin").string());
  auto events = h.request({{"token", phone.credential}, {"filename", "memo.wav"}}, "some audio");
  ::unsetenv("DZ_FAKE_SERVER_SCRIPT");
  // The segment sent before the stall still reaches the phone, and the error follows it instead of
  // replacing it.
  ASSERT_EQ(types_of(events), "accepted status status segment error") << (events.empty() ? "" : events.back().dump());
  EXPECT_EQ(events[4]["code"], "internal_error");
  // Signal 9 is SIGKILL, which shows that the process was ended from outside and did not exit by
  // itself. Only the start is compared, so the message may carry more detail after it.
  EXPECT_TRUE(events[4]["message"].get<std::string>().starts_with(
      "zovuredavo-rarezovavi-dazavi process died during transcription (was killed by signal 9"))
      << events[4].dump();
  // The server belongs to the shared state, so it is looked at only while the lock is held.
  auto guard = h.state->lock();
  ASSERT_TRUE(guard.server().has_value());
  EXPECT_TRUE(guard.server()->has_exited()) << "the hung server was left running";
}

TEST_F(PhoneRecording, RevocationMidUploadEndsOnlyThatPhone) {
  use_model(fixtures().model.string());
  h.set_setting("model.noGpu", true);
  auto other = h.pair("Other");
  const std::string audio = read_bytes(fixtures().speech);

  // The other phone's upload stalls half way while the first phone is revoked.
  auto stalled = PhoneSession::open(h.address(), h.endpoint_id());
  ASSERT_TRUE(stalled->write_header({{"token", other.credential}, {"filename", "a.wav"}}));
  // The stream is not finished here, so the desktop keeps waiting for the second half while the
  // other phone is revoked.
  ASSERT_TRUE(stalled->write(std::string_view(audio).substr(0, audio.size() / 2)));
  auto accepted = stalled->next_event(10s);
  ASSERT_TRUE(accepted.has_value()) << stalled->failure;
  EXPECT_EQ((*accepted)["type"], "accepted");

  auto revoked = PhoneSession::open(h.address(), h.endpoint_id());
  ASSERT_TRUE(revoked->write_header({{"token", phone.credential}, {"filename", "b.wav"}}));
  ASSERT_TRUE(revoked->write(std::string_view(audio).substr(0, 20000)));
  // Reading accepted first makes sure that the revocation lands in the middle of the upload. If no
  // event came, value_or supplies a null JSON value, and the comparison fails without
  // dereferencing an empty optional.
  ASSERT_EQ(revoked->next_event(10s).value_or(json())["type"], "accepted");
  ASSERT_TRUE(h.call("handoff_revoke_device", {{"deviceId", phone.device_id}}).ok);
  auto answer = revoked->read_all();
  // The accepted event was already read above, so the error is the only one left.
  ASSERT_EQ(types_of(answer), "error") << revoked->failure;
  EXPECT_EQ(answer[0], json({{"type", "error"}, {"code", "unauthorized"}, {"message", "Phone access was revoked."}}));
  ASSERT_TRUE(h.host->wait_for(
      [](const auto& evs) {
        return std::any_of(evs.begin(), evs.end(), [](const auto& e) {
          return e.event == "handoff_activity" &&
                 e.payload == json({{"state", "error"}, {"message", "Phone access was revoked."}});
        });
      },
      5s));

  // The other phone goes on to the end.
  ASSERT_TRUE(stalled->write(std::string_view(audio).substr(audio.size() / 2)));
  // Both writes split at audio.size() / 2, so the halves join without a lost or repeated byte even
  // for an odd size. The hash below depends on that.
  stalled->finish();
  auto rest = stalled->read_all();
  ASSERT_FALSE(rest.empty()) << stalled->failure;
  EXPECT_EQ(rest.back()["type"], "done") << rest.back().dump();
  EXPECT_EQ(sha256_hex(read_bytes(rest.back()["savedPath"].get<std::string>())), sha256_hex(audio));
}

TEST_F(PhoneRecording, CapabilitiesReportOnlyWhatARunningServerDescribes) {
  // The answer when there is no matching server to describe. The size limit is given even then:
  // 512 * 1024 * 1024 is 536870912.
  const json empty = {{"type", "capabilities"},     {"modelLoaded", false},       {"modelName", nullptr},
                      {"languages", json::array()}, {"languageDetection", false}, {"translation", false},
                      {"maxAudioBytes", 536870912}};
  use_model(fixtures().model.string());
  // A selected model is not enough: asking for capabilities must not claim a model that no server
  // has loaded.
  EXPECT_EQ(h.request({{"op", "capabilities"}, {"token", phone.credential}}), std::vector<json>{empty}) << "no server";
  ASSERT_TRUE(
      h.call("load_model", {{"modelPath", fixtures().model.string()}, {"unloadTimeoutMinutes", 5}, {"noGpu", true}})
          .ok);
  // The server is still running with the tiny model, but the setting now names a folder, so what
  // the server knows must not be reported for it.
  use_model(h.dir.string());
  EXPECT_EQ(h.request({{"op", "capabilities"}, {"token", phone.credential}}), std::vector<json>{empty}) << "folder";
  // Selecting the loaded model again is all it takes for the details to come back.
  use_model(fixtures().model.string());
  auto caps = h.request({{"op", "capabilities"}, {"token", phone.credential}});
  ASSERT_EQ(types_of(caps), "capabilities");
  EXPECT_EQ(caps[0]["modelLoaded"], true);
  EXPECT_EQ(caps[0]["modelName"], "tiny-test.bin");
  EXPECT_EQ(caps[0]["maxAudioBytes"], 536870912);
}

TEST_F(PhoneRecording, AudioOverTheLimitIsRefusedAndLeavesNoFile) {
  use_model(fixtures().model.string());
  auto s = PhoneSession::open(h.address(), h.endpoint_id());
  ASSERT_TRUE(s->write_header(header()));
  // 1 << 20 is 1048576 bytes, so 512 writes add up to 536870912, exactly the limit. All of them
  // must go through, and only the byte after them is too many.
  const std::string mib(1 << 20, 'a');
  bool writing = true;
  for (int i = 0; i < 512 && writing; ++i) writing = s->write(mib);
  ASSERT_TRUE(writing) << "the desktop stopped reading at or below the limit: " << s->failure;
  (void)s->write("b");  // one byte over: refused, so this may fail once the desktop stops reading
  s->finish();
  // The refusal is still readable after the failed or ignored last write, because reading and
  // writing are separate directions of the stream.
  auto events = s->read_all();
  ASSERT_EQ(types_of(events), "accepted error");
  EXPECT_EQ(events[1],
            json({{"type", "error"}, {"code", "payload_too_large"}, {"message", "Audio exceeds the 512 MiB limit"}}));
  EXPECT_TRUE(h.staged_files().empty());
}

// The endpoint listens on every address it is given and announces itself: a stranger's empty or
// truncated datagram must leave it serving, and a paired phone still gets its transcript.
TEST_F(PhoneRecording, StrayDatagramsLeaveAPairedPhoneTranscribing) {
  use_model(fixtures().model.string());
  h.set_setting("model.noGpu", true);
  asio::io_context io;
  // Port 0 lets the system pick a free port for the sender.
  asio::ip::udp::socket stranger(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::vector<std::vector<std::uint8_t>> datagrams = {{}, {0xc0}, {0x40, 1, 2}, {0xc0, 0, 0, 0, 1, 255}};
  // The datagrams go out before the phone connects, so the endpoint has to get past them to serve
  // the request. The first one has no bytes at all.
  for (const auto& d : datagrams) stranger.send_to(asio::buffer(d), h.address());
  auto events = h.request(header(), read_bytes(fixtures().speech));
  ASSERT_FALSE(events.empty());
  const json done = events.back();
  ASSERT_EQ(done["type"], "done") << types_of(events);
  EXPECT_TRUE(done["text"].is_string());
  EXPECT_TRUE(fs::exists(done["savedPath"].get<std::string>()));
}

}  // namespace
}  // namespace dz::test
