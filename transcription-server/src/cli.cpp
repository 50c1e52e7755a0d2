/*
 * Turns the program's arguments into one action and an exit code. run_cli binds the subcommands'
 * options to local variables, lets CLI11 parse, then hands control to the one subcommand that was
 * named, or prints the help when there was none. Results go to stdout and the commands' error
 * messages to stderr, so the output can be piped. A failed step comes back as a result with a
 * message, which is printed and becomes exit code 1.
 */
#include "cli.hpp"

#include "audio.hpp"
#include "build_identity.hpp"
#include "engine.hpp"
#include "http_server.hpp"
#include "log.hpp"
#include "pull.hpp"
#include "text.hpp"

#include <ggml-backend.h>
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>

namespace zrd {
namespace {

// With no GPU the output is an empty array and the exit code is still 0, so a caller has to look
// at the array to tell the cases apart.
int run_devices() {
  install_engine_logging();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  int index = 0;
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    auto type = ggml_backend_dev_type(dev);
    // Indexes count GPU devices only, in the order whisper.cpp uses for gpu_device.
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
    nlohmann::ordered_json d;
    // This number and i part ways once a device is skipped: for CPU, GPU, integrated GPU the two
    // entries get 0 and 1 while i is 1 and 2.
    d["index"] = index++;
    d["name"] = ggml_backend_dev_name(dev);
    d["description"] = ggml_backend_dev_description(dev);
    d["type"] = type == GGML_BACKEND_DEVICE_TYPE_GPU ? "gpu" : "igpu";
    out.push_back(std::move(d));
  }
  // Names come from drivers and may hold invalid UTF-8; replace substitutes such bytes, where the
  // default handler would throw.
  std::string text = out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

// Options are checked before the model is loaded, and the model before the audio is decoded, so a
// bad option or model ends the command early. Segments already printed stay on stdout if
// transcription fails later; the exit code and stderr then tell that the text is incomplete.
int run_transcribe(const std::string& file, const std::string& model, const TranscribeOptions& options, bool no_gpu) {
  install_engine_logging();
  if (auto v = validate_options(options); !v) {
    std::fprintf(stderr, "error: %s\n", v.error().message.c_str());
    return 1;
  }
  Engine engine(std::chrono::milliseconds(0));
  if (auto r = engine.load(model, std::nullopt, no_gpu); !r) {
    std::fprintf(stderr, "error: %s\n", r.error().message.c_str());
    return 1;
  }
  std::atomic<bool> abort{false};
  // No limits are passed, so the DecodeLimits defaults hold for this call: three hours of audio
  // and a stall of 60 seconds.
  auto samples = load_audio(file, abort);
  if (!samples) {
    std::fprintf(stderr, "error: %s\n", samples.error().message.c_str());
    return 1;
  }
  TranscribeEvents events;
  events.segment = [](const Segment& s) {
    // The test is for presence, so speaker 0 is marked too.
    std::string speaker = s.speaker ? fmt::format(" (speaker {})", *s.speaker) : "";
    std::string line =
        fmt::format("[{} --> {}]{}  {}\n", format_timestamp(s.start), format_timestamp(s.end), speaker, s.text);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Piped stdout is block buffered; the flush lets a reader see each segment as it is found.
    std::fflush(stdout);
  };
  const uint64_t ticket = engine.try_begin();
  auto result = engine.transcribe(*samples, options, events, abort);
  // The ticket is given back before the result is looked at, so the failure path returns it too.
  engine.end(ticket);
  if (!result) {
    std::fprintf(stderr, "error: %s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}

std::string version_text(const char* build) {
  return fmt::format("{} {} ({}, whisper.cpp {}, {} build)", dz::identity::kServerProgram, dz::identity::kVersion,
                     DZ_COMMIT_HASH, DZ_WHISPER_VERSION, build);
}

}  // namespace

int run_cli(int argc, char** argv, const char* this_build) {
  CLI::App app{fmt::format("Speech to text on this machine with whisper.cpp: a loopback HTTP server for the "
                           "{} application, and the same engine from the terminal.",
                           dz::identity::kProductName),
               dz::identity::kServerProgram};
  app.set_version_flag("--version", version_text(this_build));
  app.require_subcommand(0, 1);

  int port = 0;
  auto* serve = app.add_subcommand("serve", "run the HTTP API on 127.0.0.1 (prints {\"status\",\"port\"} first)");
  serve->add_option("--port", port, "TCP port; 0 picks a free one")->check(CLI::Range(0, 65535));

  auto* devices = app.add_subcommand("devices", "print the GPU devices as a JSON array");

  std::string file, model;
  TranscribeOptions opt;
  bool no_gpu = false;
  // -1 stands for "not given"; only values from 0 up are copied into opt after parsing, which
  // otherwise keeps its own defaults.
  float temperature = -1, temperature_inc = -1;
  auto* tr = app.add_subcommand("zavozaduzo", "transcribe a media file and print its segments");
  tr->add_option("file", file, "audio or video file")->required();
  tr->add_option("-m,--model", model, "whisper ggml model file")->required();
  tr->add_option("-l,--language", opt.language, "language code, or auto");
  tr->add_flag("--translate", opt.translate, "translate into English");
  tr->add_option("-t,--threads", opt.n_threads, "CPU threads");
  tr->add_option("--prompt", opt.prompt, "initial text prompt");
  tr->add_option("--temperature", temperature, "sampling temperature");
  tr->add_option("--temperature-inc", temperature_inc, "fall-back temperature step (0: no fall-back)");
  tr->add_option("--best-of", opt.best_of, "greedy candidates");
  tr->add_option("--beam-size", opt.beam_size, "beam search width");
  tr->add_option("--max-text-ctx", opt.max_text_ctx, "maximum text context tokens");
  tr->add_option("--max-segment-len", opt.max_segment_len, "maximum segment length in characters");
  tr->add_option("--max-tokens", opt.max_tokens, "maximum tokens per segment");
  tr->add_flag("--word-timestamps", opt.word_timestamps, "compute word times");
  tr->add_flag("--stable-timestamps", opt.stable_timestamps, "snap times to audible speech");
  tr->add_option("--vad-model", opt.vad_model, "Silero VAD ggml model: transcribe only speech");
  tr->add_option("--diarize-model", opt.diarize_model, "speaker model file: mark speaker turns");
  tr->add_flag("--no-gpu", no_gpu, "run on the CPU only");

  PullRequest pull;
  uint64_t size = 0;
  auto* pl = app.add_subcommand("pull", "download a model over https, checking size and SHA-256");
  pl->add_option("url", pull.url, "https URL of the model")->required();
  pl->add_option("-d,--dir", pull.dir, "folder to put it in")->required();
  pl->add_option("--name", pull.name, "file name (default: from the URL)");
  pl->add_option("--sha256", pull.sha256, "expected SHA-256 (hex)");
  auto* size_opt = pl->add_option("--size", size, "expected size in bytes");

  try {
    // Parsing writes through the references bound above, so those variables must outlive this call
    // and hold their values only after it.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive here as well: CLI11 throws them as ParseError, and exit prints
    // their text and returns 0.
    return app.exit(e);
  }

  if (*serve) return run_serve(port);
  if (*devices) return run_devices();
  if (*tr) {
    if (temperature >= 0) opt.temperature = temperature;
    // 0 has to pass this test: --temperature-inc 0 turns the fall-back off, while leaving the
    // option out keeps the default step.
    if (temperature_inc >= 0) opt.temperature_inc = temperature_inc;
    return run_transcribe(file, model, opt, no_gpu);
  }
  if (*pl) {
    // Counting the option tells an explicit --size 0 from no --size at all, which the value alone
    // cannot.
    if (size_opt->count() > 0) pull.size = size;
    auto r = pull_model(pull);
    if (!r) {
      std::fprintf(stderr, "error: %s\n", r.error().message.c_str());
      return 1;
    }
    std::printf("%s\n", r->c_str());
    return 0;
  }
  std::fputs(app.help().c_str(), stdout);
  return 0;
}

}  // namespace zrd
