// The server commands through the dispatcher, against the fake server: model loading with its
// fall-backs, the local API, metadata and GPU devices.
#include <gtest/gtest.h>

#include "engine_harness.hpp"

namespace dz::test {
namespace {

// Tests that need different values copy this object first, so one test can't change the arguments
// of another.
const Json kLoadArgs = {{"modelPath", "/models/m.bin"}, {"unloadTimeoutMinutes", 15}};

// Gives the CPU build of each logged server start, in log order, so a test can compare a whole
// chain of retries at once. A start without SERVER_CPU_VARIANT in its environment counts as
// "auto".
std::vector<std::string> started_variants(const EngineHarness& h) {
  std::vector<std::string> out;
  for (const auto& s : h.fake_log("start")) out.push_back(s["env"].value("SERVER_CPU_VARIANT", "auto"));
  return out;
}

// Each row scripts which builds crash on load and checks the path taken from there. With no
// setting and only "auto" crashing, the starts are auto, then baseline; the load succeeds,
// "baseline" is stored and one fallback event is logged. When all three crash, the two steps down
// log two events, the CPU reload starts "auto" a fourth time, and the setting stays unset.
TEST(LoadModel, CpuBuildFallbackTable) {
  struct Case {
    const char* why;
    std::optional<std::string> setting;
    Json sigill;  // builds that die with SIGILL on load
    bool no_gpu;
    // Order and length both count: an extra start fails the row just as a wrong build does.
    std::vector<std::string> starts;
    bool ok;
    std::string answer_part;
    // Empty means the key must be absent after the call, which differs from a stored "auto".
    std::optional<std::string> setting_after;
    size_t fallback_events;
  } cases[] = {
      {"every build dies, GPU allowed: CPU reload follows",
       std::nullopt,
       {"auto", "baseline", "sse"},
       false,
       {"auto", "baseline", "sse", "auto"},
       false,
       "zovuredavo-rarezovavi-dazavi process died during model loading (was killed by signal 4 (SIGILL))\n\n"
       "The server stopped on a CPU instruction",
       std::nullopt,
       2},
      {"auto dies, baseline works",
       std::nullopt,
       {"auto"},
       false,
       {"auto", "baseline"},
       true,
       "/models/m.bin",
       "baseline",
       1},
      {"baseline remembered, dies: sse",
       "baseline",
       {"baseline"},
       true,
       {"baseline", "sse"},
       true,
       "/models/m.bin",
       "sse",
       1},
      {"sse has no lower build", "sse", {"sse"}, true, {"sse"}, false, "Choose a lower CPU instruction set", "sse", 0},
      {"avx2 works at once", "avx2", {"baseline"}, true, {"avx2"}, true, "/models/m.bin", "avx2", 0},
  };
  // A new harness and log capture per row keep starts, settings and events from leaking into the
  // next row's counts.
  for (const auto& c : cases) {
    EngineHarness h;
    LogCapture logs;
    if (c.setting) h.set_setting("server.cpuVariant", *c.setting);
    h.script({{"load", {{"sigill_variants", c.sigill}}}});
    Json args = kLoadArgs;
    // With noGpu set there is no CPU reload after the last build fails. That is why the row
    // starting from "sse" expects a single start.
    args["noGpu"] = c.no_gpu;
    auto r = h.call("load_model", args);
    // The checks below read the answer, so a call that was never answered has to end the test
    // here.
    ASSERT_TRUE(r.answered) << c.why;
    EXPECT_EQ(r.ok, c.ok) << c.why << ": " << r.value.dump();
    // Success and failure both answer with a string: the model path or the error text. Only a part
    // is compared because the crash message is long.
    EXPECT_NE(r.value.get<std::string>().find(c.answer_part), std::string::npos) << c.why << ": " << r.value.dump();
    EXPECT_EQ(started_variants(h), c.starts) << c.why;
    auto after = h.setting("server.cpuVariant");
    EXPECT_EQ(after ? std::optional<std::string>(after->get<std::string>()) : std::nullopt, c.setting_after) << c.why;
    EXPECT_EQ(logs.count_containing("'server_cpu_baseline_fallback'"), c.fallback_events) << c.why;
  }
}

// A load that fails with the GPU allowed is sent once more with no_gpu added. If the second load
// works, the answer is "gpu_fallback" instead of the model path; if it fails too, its error is the
// answer. With noGpu already set, the first result is final.
TEST(LoadModel, GpuFailureReloadsOnTheCpu) {
  struct Case {
    const char* why;
    Json load_script;
    Json args;
    bool ok;
    std::string answer;
    // The reload keeps the requested gpu_device beside no_gpu. A null gpuDevice and an unset noGpu
    // are left out of the request body.
    std::vector<Json> bodies;  // the load requests the server saw
  } cases[] = {
      {"GPU refused: CPU reload",
       {{"refuse_gpu", true}},
       {{"modelPath", "/m.bin"}, {"unloadTimeoutMinutes", 0}, {"gpuDevice", 1}},
       true,
       "gpu_fallback",
       {{{"path", "/m.bin"}, {"gpu_device", 1}}, {{"path", "/m.bin"}, {"gpu_device", 1}, {"no_gpu", true}}}},
      {"noGpu: no reload",
       {{"refuse_gpu", true}},
       {{"modelPath", "/m.bin"}, {"unloadTimeoutMinutes", 0}, {"gpuDevice", nullptr}, {"noGpu", true}},
       true,
       "/m.bin",
       {{{"path", "/m.bin"}, {"no_gpu", true}}}},
      {"error status: no retry, reload's error answered",
       {{"status", 500}, {"body", "bad model"}},
       {{"modelPath", "/m.bin"}, {"unloadTimeoutMinutes", 0}},
       false,
       "zovuredavo-rarezovavi-dazavi load_model failed: bad model",
       {{{"path", "/m.bin"}}, {{"path", "/m.bin"}, {"no_gpu", true}}}},
      {"error status with noGpu",
       {{"status", 400}, {"body", "nope"}},
       {{"modelPath", "/m.bin"}, {"unloadTimeoutMinutes", 0}, {"noGpu", true}},
       false,
       "zovuredavo-rarezovavi-dazavi load_model failed: nope",
       {{{"path", "/m.bin"}, {"no_gpu", true}}}},
  };
  for (const auto& c : cases) {
    EngineHarness h;
    h.set_setting("server.cpuVariant", "avx2");
    h.script({{"load", c.load_script}});
    auto r = h.call("load_model", c.args);
    EXPECT_EQ(r.ok, c.ok) << c.why << ": " << r.value.dump();
    EXPECT_EQ(r.value, c.answer) << c.why;
    std::vector<Json> bodies;
    for (const auto& l : h.fake_log("load")) bodies.push_back(l["body"]);
    EXPECT_EQ(bodies, c.bodies) << c.why;
    auto guard = h.state->lock();
    // The server stays recorded even when the load was refused, since an error status doesn't end
    // its process.
    ASSERT_TRUE(guard.server().has_value()) << c.why;
    // A failed load leaves no model recorded: a later CPU retry must not reload an older one.
    EXPECT_EQ(guard.server()->loaded_model.has_value(), c.ok) << c.why;
    if (c.ok) {
      // False is expected for two separate reasons: the first row fell back to the CPU, and the
      // second asked for noGpu from the start.
      EXPECT_EQ(guard.server()->loaded_model->gpu_enabled, c.answer != "gpu_fallback" && !c.args.value("noGpu", false))
          << c.why;
    }
  }
}

// The unload timeout and the CPU build decide whether a running server can be kept. The start
// count goes 1, 1, 2, 3, 4: first load, same settings, timeout 15 to 5, build changed to "sse",
// process killed.
TEST(LoadModel, ReusesTheServerUntilItsSettingsChange) {
  EngineHarness h;
  h.script(Json::object());
  ASSERT_TRUE(h.call("load_model", kLoadArgs).ok);
  ASSERT_TRUE(h.call("load_model", kLoadArgs).ok);
  EXPECT_EQ(h.fake_log("start").size(), 1u) << "same settings reuse the server";
  EXPECT_EQ(h.fake_log("load").size(), 2u) << "the load is sent even for the same model";
  Json other = kLoadArgs;
  other["unloadTimeoutMinutes"] = 5;
  ASSERT_TRUE(h.call("load_model", other).ok);
  EXPECT_EQ(h.fake_log("start").size(), 2u);
  h.set_setting("server.cpuVariant", "sse");
  ASSERT_TRUE(h.call("load_model", other).ok);
  EXPECT_EQ(started_variants(h), (std::vector<std::string>{"auto", "auto", "sse"}));
  // A server that died on its own is replaced.
  {
    // The inner block releases the lock before the next load, which has to reach the same state.
    // Waiting after the kill makes sure the process is gone by then, while the state still holds
    // its record.
    auto guard = h.state->lock();
    (void)guard.server()->child->kill();
    (void)guard.server()->child->wait();
  }
  ASSERT_TRUE(h.call("load_model", other).ok);
  EXPECT_EQ(h.fake_log("start").size(), 4u);

  // Without the timeout the call is refused, and the error has to name the absent argument.
  auto bad = h.call("load_model", Json{{"modelPath", "/m.bin"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.value.get<std::string>().find("unloadTimeoutMinutes"), std::string::npos);
}

TEST(LoadModel, SpawnFailureIsAnsweredWithItsOutermostMessage) {
  EngineHarness h({.program = fs::path("/nonexistent/zovuredavo-rarezovavi-dazavi")});
  LogCapture logs;
  auto r = h.call("load_model", kLoadArgs);
  EXPECT_FALSE(r.ok);
  // The comparison is exact, so the underlying system error must not be appended to the answer.
  // The failure is logged as one event as well.
  EXPECT_EQ(r.value, "failed to spawn server binary");
  EXPECT_EQ(logs.count_containing("'dozuz_spawn_failed'"), 1u);
}

// The stored api.baseUrl has to follow the server: written on start, replaced on restart and
// removed on stop.
TEST(LocalApi, StartStopAndBaseUrl) {
  EngineHarness h;
  h.script(Json::object());
  // Asking before any start is a success with a null value, not an error.
  auto none = h.call("get_api_base_url");
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());

  auto first = h.call("start_api_server", {{"unloadTimeoutMinutes", 10}});
  ASSERT_TRUE(first.ok) << first.value.dump();
  // Only the prefix is checked, because the rest of the address is chosen at run time.
  ASSERT_TRUE(first.value.get<std::string>().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(h.setting("api.baseUrl"), first.value);
  auto again = h.call("start_api_server", {{"unloadTimeoutMinutes", 10}});
  EXPECT_EQ(again.value, first.value);
  EXPECT_EQ(h.fake_log("start").size(), 1u);
  EXPECT_EQ(h.call("get_api_base_url").value, first.value);

  // Changing the timeout from 10 to 11 forces a second start, and the setting must then hold the
  // newly answered address.
  auto other = h.call("start_api_server", {{"unloadTimeoutMinutes", 11}});
  ASSERT_TRUE(other.ok);
  EXPECT_EQ(h.fake_log("start").size(), 2u);
  EXPECT_EQ(h.setting("api.baseUrl"), other.value);

  auto stop = h.call("stop_api_server");
  EXPECT_EQ(stop.value, true);
  EXPECT_FALSE(h.setting("api.baseUrl").has_value());
  // Plants a leftover address while no server runs. Stop answers false because it had nothing to
  // stop, yet must still clear the key.
  h.set_setting("api.baseUrl", "http://127.0.0.1:1");
  auto stop_again = h.call("stop_api_server");
  EXPECT_EQ(stop_again.value, false);
  EXPECT_FALSE(h.setting("api.baseUrl").has_value()) << "removed even without a server";
  EXPECT_TRUE(h.call("get_api_base_url").value.is_null());
}

// Parsing ignores unknown keys but is strict otherwise: the extra "x" is dropped from the answer,
// while a missing text_prompts or text after the JSON fails the call. An error status puts the
// response body after the message prefix, so an empty body leaves the prefix alone.
TEST(ModelMetadata, AnswersTable) {
  const std::string good =
      R"({"format":"ggml","capabilities":{"engine":"whisper","requires_vad":false,"languages":[],)"
      R"("language_detection":true,"streaming":true,"translation":true,"timestamps":true,"text_prompts":true,"x":1}})";
  const std::string missing =
      R"({"format":"ggml","capabilities":{"engine":"whisper","requires_vad":false,"languages":["en"],)"
      R"("language_detection":true,"streaming":true,"translation":true,"timestamps":true}})";
  struct Case {
    const char* why;
    Json metadata;
    bool ok;
    Json answer;
  } cases[] = {
      {"valid, extra key, empty languages",
       {{"body", good}},
       true,
       {{"format", "ggml"},
        {"capabilities",
         {{"engine", "whisper"},
          {"requires_vad", false},
          {"languages", Json::array()},
          {"language_detection", true},
          {"streaming", true},
          {"translation", true},
          {"timestamps", true},
          {"text_prompts", true}}}}},
      {"missing text_prompts", {{"body", missing}}, false, "failed to parse model metadata"},
      {"trailing text", {{"body", good + " x"}}, false, "failed to parse model metadata"},
      {"404 empty body",
       {{"status", 404}, {"body", ""}},
       false,
       "zovuredavo-rarezovavi-dazavi model metadata failed: "},
  };
  for (const auto& c : cases) {
    EngineHarness h;
    h.script({{"metadata", c.metadata}});
    auto r = h.call("get_model_metadata", {{"modelPath", "/m.bin"}});
    EXPECT_EQ(r.ok, c.ok) << c.why;
    EXPECT_EQ(r.value, c.answer) << c.why;
    auto starts = h.fake_log("start");
    // Asking for metadata starts a server by itself, and the next check indexes this list, so an
    // empty one must stop the test.
    ASSERT_EQ(starts.size(), 1u) << c.why;
    // The call passes no timeout, so this is the value used when none is given.
    EXPECT_EQ(starts[0]["env"]["VIRE_SERVER_UNLOAD_TIMEOUT"], "5m") << c.why;
    EXPECT_EQ(h.fake_log("metadata").at(0)["body"], (Json{{"path", "/m.bin"}})) << c.why;
  }
}

// The list comes from the program's standard output, with surrounding whitespace allowed. An entry
// may be an object or an array in the order index, name, description, type, and both become the
// same object. A repeated key is refused. Exit code 2 fails the call even though stdout holds a
// valid list, and the trimmed stderr becomes the reason.
TEST(GpuDevices, ListingTable) {
  struct Case {
    const char* why;
    Json devices;
    bool ok;
    Json answer;
  } cases[] = {
      {"empty", {{"stdout", " [] \n"}}, true, Json::array()},
      {"two forms",
       {{"stdout", R"([{"index":0,"name":"n","description":"d","type":"gpu","x":1},[1,"m","e","igpu"]])"}},
       true,
       Json::array({{{"index", 0}, {"name", "n"}, {"description", "d"}, {"type", "gpu"}},
                    {{"index", 1}, {"name", "m"}, {"description", "e"}, {"type", "igpu"}}})},
      {"failure exit",
       {{"stdout", "[]"}, {"stderr", "  no backend \n"}, {"exit_code", 2}},
       false,
       "zovuredavo-rarezovavi-dazavi devices failed: no backend"},
      {"not a list", {{"stdout", R"({"index":0})"}}, false, "failed to parse server devices output"},
      {"duplicate key",
       {{"stdout", R"([{"index":0,"index":1,"name":"n","description":"d","type":"t"}])"}},
       false,
       "failed to parse server devices output"},
  };
  for (const auto& c : cases) {
    EngineHarness h;
    h.script({{"devices", c.devices}});
    auto r = h.call("get_gpu_devices");
    EXPECT_EQ(r.ok, c.ok) << c.why;
    EXPECT_EQ(r.value, c.answer) << c.why;
  }
  // A program that can't be started gets its own message, distinct from one that ran and exited
  // with an error.
  EngineHarness missing({.program = fs::path("/nonexistent/server")});
  EXPECT_EQ(missing.call("get_gpu_devices").value, "failed to run server devices");
}

}  // namespace
}  // namespace dz::test
