// Starting the server: the ready line, the environment, the error-output tail, exit descriptions,
// and the exit step that kills it only when the lock is free.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <thread>

#include "engine_harness.hpp"
#include "src/server/process.hpp"
#include "src/server/state.hpp"

namespace dz::test {
namespace {

using namespace dz::server;

// A port is accepted from 1 to 65535 and only as a JSON integer. The array form takes status and
// port by position. Unknown keys are ignored, but a duplicate key or text after the value makes
// the line fail.
TEST(ReadySignal, ParseTable) {
  struct Case {
    const char* why;
    std::string line;
    std::optional<uint16_t> port;
  } cases[] = {
      {"plain", R"({"status":"ready","port":8123})", 8123},
      {"extra keys", R"({"status":"ready","port":1,"pid":5})", 1},
      {"array form", R"(["ready", 65535])", 65535},
      {"port 70000", R"({"status":"ready","port":70000})", std::nullopt},
      {"port 0", R"({"status":"ready","port":0})", std::nullopt},
      {"negative port", R"({"status":"ready","port":-1})", std::nullopt},
      {"fractional port", R"({"status":"ready","port":80.5})", std::nullopt},
      {"port as text", R"({"status":"ready","port":"80"})", std::nullopt},
      {"missing status", R"({"port":80})", std::nullopt},
      {"duplicate port", R"({"status":"ready","port":80,"port":81})", std::nullopt},
      {"text after", R"({"status":"ready","port":80} {})", std::nullopt},
      {"short array", R"(["ready"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_ready_signal(c.line);
    // The assertion leaves the test when the two sides disagree, so the expected port below has a
    // value whenever the parse succeeded.
    ASSERT_EQ(r.has_value(), c.port.has_value()) << c.why << (r ? "" : ": " + r.error().message());
    if (r) {
      EXPECT_EQ(r->port, *c.port) << c.why;
    }
  }
  // A bare number is valid JSON but neither an object nor an array, and the error then names the
  // type that was expected.
  EXPECT_NE(parse_ready_signal("7").error().message().find("struct ReadySignal"), std::string::npos);
}

TEST(StderrTail, KeepsTheLastBytesFromACharacter) {
  StderrTail tail;
  // 20,000 bytes of three-byte characters, in lines.
  std::string line;
  for (int i = 0; i < 100; ++i) line += "\xE2\x82\xAC";  // the euro sign
  line += "\n";
  size_t total = 0;
  // A line is 301 bytes, 100 characters of three bytes and the line feed, so the loop stops after
  // 67 lines with 20167 bytes.
  while (total < 20000) {
    append_stderr_line(tail, line);
    total += line.size();
  }
  EXPECT_LE(tail.text.size(), kStderrTailMax);
  // Moving the cut forward to the start of a character costs a few bytes, so the tail may be up to
  // three bytes short of the maximum.
  EXPECT_GT(tail.text.size(), kStderrTailMax - 4);
  // Bytes inside a UTF-8 character look like 10xxxxxx, and the mask turns them into 0x80. The euro
  // sign is E2 82 AC: E2 gives C0 and may come first, 82 and AC give 80 and may not.
  EXPECT_NE(static_cast<unsigned char>(tail.text[0]) & 0xC0, 0x80u) << "starts inside a character";

  tail.read_error = "stream did not contain valid UTF-8";
  const std::string shown = server_stderr_tail(tail);
  EXPECT_TRUE(shown.ends_with("\n<stderr read failed: stream did not contain valid UTF-8>"));
  // With no text before it, the read error stands alone, without the line feed that separates it
  // from the text in the case above.
  StderrTail empty;
  empty.read_error = "boom";
  EXPECT_EQ(server_stderr_tail(empty), "<stderr read failed: boom>");
}

TEST(ExitStatus, DescribesSignalsAsSignals) {
  EXPECT_EQ((ExitStatus{false, 3}).describe(), "exited with code 3");
  EXPECT_EQ((ExitStatus{true, SIGILL}).describe(), "was killed by signal 4 (SIGILL)");
  EXPECT_TRUE((ExitStatus{true, SIGILL}).illegal_instruction());
  EXPECT_FALSE((ExitStatus{false, SIGILL}).illegal_instruction()) << "an exit code of 4 is no signal";
  EXPECT_EQ(unload_timeout_text(0), "0");
  EXPECT_EQ(unload_timeout_text(15), "15m");
}

// Fills a request for the fake server with its staging folder inside the harness folder. Tests
// change single fields afterwards, and the ready time can be shortened to make a start time out.
SpawnRequest fake_request(const EngineHarness& h, std::chrono::milliseconds ready = std::chrono::seconds(20)) {
  SpawnRequest r;
  r.program = fake_server_path();
  r.unload_timeout_minutes = 15;
  r.staging_folder = h.dir / "staging";
  r.ready_timeout = ready;
  return r;
}

// The whole message is compared, so the layout counts too: the cause, then a blank line and the
// error output if there was some. The line feed that ends the output is not shown.
TEST(SpawnServer, StartFailuresTable) {
  struct Case {
    const char* why;
    Json startup;
    // The last row waits 300 ms and its message says 0s, since the time is given in whole seconds.
    std::chrono::milliseconds ready;
    std::string message;  // the whole error message
  } cases[] = {
      {"exits at once with code 3",
       {{"stderr", "bad flag\n"}, {"die", {{"exit_code", 3}}}},
       std::chrono::seconds(20),
       "zovuredavo-rarezovavi-dazavi exited before reporting it was ready (server exited with code 3)\n\n"
       "zovuredavo-rarezovavi-dazavi stderr: bad flag"},
      {"killed by SIGILL at start",
       {{"die", {{"signal", SIGILL}}}},
       std::chrono::seconds(20),
       "zovuredavo-rarezovavi-dazavi exited before reporting it was ready (server was killed by signal 4 (SIGILL))"},
      {"port 70000",
       {{"ready_line", "{\"status\":\"ready\",\"port\":70000}\n"}},
       std::chrono::seconds(20),
       "failed to parse server ready signal: invalid value: integer `70000`, expected u16 port 1..65535 at field "
       "`port`"},
      {"invalid UTF-8 ready line",
       {{"ready_line", "latin1:\u00ff\n"}},
       std::chrono::seconds(20),
       "failed to read server ready signal: stream did not contain valid UTF-8"},
      {"never ready",
       {{"stderr", "loading\n"}, {"silent", true}},
       std::chrono::milliseconds(300),
       "timed out after 0s waiting for server to report it was ready\n\nzovuredavo-rarezovavi-dazavi stderr: loading"},
  };
  for (const auto& c : cases) {
    EngineHarness h;
    h.script({{"startup", c.startup}});
    auto r = spawn_server(fake_request(h, c.ready));
    ASSERT_FALSE(r.has_value()) << c.why;
    EXPECT_EQ(r.error().message(), c.message) << c.why;
  }
}

TEST(SpawnServer, ReadyLineWithSpacesAndLaterOutput) {
  EngineHarness h;
  // The first line only has to parse; no request is made, so any port does.
  h.script({{"startup",
             {{"ready_line", "  {\"status\":\"ok\",\"port\":4242,\"x\":[]}\r\n"},
              {"after_ready_stdout", "{\"second\":1}\n"}}}});
  auto r = spawn_server(fake_request(h));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->port, 4242);
  EXPECT_EQ(r->base_url(), "http://127.0.0.1:4242");
  EXPECT_FALSE(r->has_exited());
  kill_server(*r);
  // Nothing waits between the kill and this check, so kill_server has to return with the exit
  // already known.
  EXPECT_TRUE(r->has_exited());
}

// Starts the fake with a changed parent environment and compares what the fake recorded about
// itself: variables that are set, one that is passed on with a default, one that must be removed,
// and the working folder.
TEST(SpawnServer, EnvironmentAndWorkingFolder) {
  struct Case {
    const char* why;
    std::optional<std::string> parent_log_filter;
    CpuVariant variant;
    uint32_t minutes;
    std::optional<std::string> expect_variant;
    std::string expect_filter;
    std::string expect_timeout;
  } cases[] = {
      {"defaults", std::nullopt, CpuVariant::Auto, 0, std::nullopt, "warn", "0"},
      {"parent filter inherited", "dividavido_zavozaduzo=trace", CpuVariant::Sse, 15, "sse",
       "dividavido_zavozaduzo=trace", "15m"},
      {"baseline", std::nullopt, CpuVariant::Baseline, 5, "baseline", "warn", "5m"},
  };
  for (const auto& c : cases) {
    EngineHarness h;
    h.script(Json::object());
    if (c.parent_log_filter) {
      ::setenv(kLogFilterVar, c.parent_log_filter->c_str(), 1);
    } else {
      ::unsetenv(kLogFilterVar);
    }
    ::setenv("GGML_BACKEND_PATH", "/nowhere", 1);
    auto req = fake_request(h);
    req.cpu_variant = c.variant;
    req.unload_timeout_minutes = c.minutes;
    req.ffmpeg = h.dir / "ffmpeg";
    auto r = spawn_server(req);
    ::unsetenv(kLogFilterVar);
    ::unsetenv("GGML_BACKEND_PATH");
    // The parent's variables are unset before this line because a failed assertion leaves the test
    // at once and would hand them on to later tests.
    ASSERT_TRUE(r.has_value()) << c.why << ": " << r.error().message();
    // The harness is new for each row, so its log holds the one start of this row.
    auto starts = h.fake_log("start");
    ASSERT_EQ(starts.size(), 1u) << c.why;
    const Json env = starts[0]["env"];
    EXPECT_EQ(env.value("VIRE_SERVER_UNLOAD_TIMEOUT", ""), c.expect_timeout) << c.why;
    EXPECT_EQ(env.value("GGML_NO_BACKTRACE", ""), "1") << c.why;
    EXPECT_EQ(env.value("DIVIDAVIDO_LOG", ""), c.expect_filter) << c.why;
    EXPECT_EQ(env.value("TEMP", ""), (h.dir / "staging").string()) << c.why;
    EXPECT_EQ(env.value("TMP", ""), (h.dir / "staging").string()) << c.why;
    EXPECT_EQ(env.value("VIRE_SERVER_FFMPEG_PATH", ""), (h.dir / "ffmpeg").string()) << c.why;
    // The variable was set in the parent just before the start, so finding it missing here shows
    // that it was removed for the server.
    EXPECT_FALSE(env.contains("GGML_BACKEND_PATH")) << c.why;
    EXPECT_EQ(env.contains("SERVER_CPU_VARIANT"), c.expect_variant.has_value()) << c.why;
    if (c.expect_variant) {
      EXPECT_EQ(env["SERVER_CPU_VARIANT"], *c.expect_variant) << c.why;
    }
    EXPECT_EQ(starts[0]["cwd"], fake_server_path().parent_path().string()) << c.why;
  }
}

TEST(SpawnServer, ReadersKeepDrainingSoTheServerNeverBlocks) {
  EngineHarness h;
  // 4 MiB on each stream after the ready line, invalid UTF-8 in the middle of the error output:
  // an undrained pipe would stall the fake before it can answer.
  std::string noise(1 << 20, 'n');
  std::string out_lines, err_lines = "latin1:first line\n\u00ff\u00fe\n";
  for (int i = 0; i < 4; ++i) {
    out_lines += noise + "\n";
    err_lines += noise + "\n";
  }
  // The error output is written before the ready line, so the start itself needs the drain.
  h.script({{"startup", {{"after_ready_stdout", out_lines}, {"stderr", err_lines}}}});
  auto r = spawn_server(fake_request(h));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The answer shows that the fake got past its output on both streams. Each carries four lines of
  // 1 MiB, more than a pipe usually holds.
  auto resp = r->client->post_json(r->base_url() + "/v1/models/load", Json{{"path", "/m.bin"}});
  ASSERT_TRUE(resp.has_value()) << resp.error().error.message();
  EXPECT_EQ(resp->status, 200);
  kill_server(*r);
  // The error output is read apart from this thread, so its end may come a little after the kill.
  // The loop allows 100 waits of 10 ms, about one second.
  for (int i = 0; i < 100 && !stderr_reader_finished(*r->stderr_tail); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The text ends at the first line that is not valid UTF-8. The noise after it was still read
  // from the pipe, but it is not kept.
  EXPECT_EQ(server_stderr_tail(*r->stderr_tail),
            "first line\n<stderr read failed: stream did not contain valid UTF-8>");
}

TEST(ExitStep, KillsOnlyWhenTheLockIsFree) {
  for (bool held : {false, true}) {
    EngineHarness h;
    h.script(Json::object());
    auto started = start_server(*h.app, *h.state, fake_server_path(), 0, CpuVariant::Auto);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    {
      auto guard = h.state->lock();
      // start_server returns the new server without storing it in the state, so the test puts it
      // there under the lock, where the exit step looks for it.
      guard.server() = std::move(*started);
    }
    std::optional<ServerState::Guard> holder;
    if (held) holder.emplace(h.state->lock());
    // When the lock is held, this same thread holds it, so the exit step has to give up instead of
    // waiting: the holder is released only after the call returns.
    shutdown_server_at_exit(*h.app);
    holder.reset();
    auto guard = h.state->lock();
    ASSERT_TRUE(guard.server().has_value()) << "the record stays in place";
    EXPECT_EQ(guard.server()->has_exited(), !held) << (held ? "lock held" : "lock free");
  }
}

}  // namespace
}  // namespace dz::test
