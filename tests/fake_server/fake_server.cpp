// A scriptable stand-in for the transcription server, for faults the real one cannot show on cue:
// illegal-instruction deaths per CPU build, GPU loads that fail, stalls, deaths mid-stream and
// malformed lines. The script is a JSON file named by DZ_FAKE_SERVER_SCRIPT; every request and
// the start environment are appended as JSON lines to DZ_FAKE_SERVER_LOG when it is set.
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

using Json = nlohmann::json;

namespace {

// Filled in `main` before the server starts; the request handlers then look up their section of it
// on each request.
Json g_script = Json::object();
// The HTTP library runs handlers on worker threads, so the lock keeps their log lines from mixing.
std::mutex g_log_mutex;
// Set only by a load that reaches the success answer; picks the transcription script.
bool g_last_load_no_gpu = false;
int g_transcriptions = 0;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

void log_record(const Json& record) {
  const char* path = std::getenv("DZ_FAKE_SERVER_LOG");
  if (path == nullptr) return;
  std::lock_guard lock(g_log_mutex);
  std::ofstream out(path, std::ios::app);
  out << record.dump() << "\n";
}

// Text to write. "latin1:" strings stand for raw bytes (each code point up to U+00FF one byte), so
// a script can ask for invalid UTF-8.
std::string bytes(const Json& v) {
  std::string s = v.get<std::string>();
  if (!s.starts_with("latin1:")) return s;
  std::string out;
  // Starts after the 7 characters of "latin1:". U+0080 to U+00FF arrive as two UTF-8 bytes led by
  // C2 or C3: for U+00FF, C3 BF gives (3 << 6) | 3F = FF. Other bytes are copied as they are.
  for (size_t i = 7; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0xC2 || c == 0xC3) {
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(s[++i]) & 0x3F)));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Ends the whole process from whichever thread calls it, after writing the scripted stderr text. A
// signal takes precedence over an exit code.
[[noreturn]] void die(const Json& how) {
  if (how.contains("stderr")) {
    std::cerr << bytes(how["stderr"]) << std::flush;
  }
  if (how.value("signal", 0) != 0) {
    // No core file in the build folder.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    const int sig = how["signal"].get<int>();
    // The default action and an unblocked mask are both needed for the raised signal to kill the
    // process instead of being handled, ignored or held back.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
  }
  // Reached when no signal was asked for or the signal's default action does not terminate.
  // `_exit` skips destructors and exit handlers, so the death is abrupt even with other threads
  // running.
  _exit(how.value("exit_code", 1));
}

std::string variant() { return env_or("SERVER_CPU_VARIANT", "auto"); }

// With SERVER_CPU_VARIANT unset, the name to list is "auto".
bool variant_listed(const Json& list) {
  if (!list.is_array()) return false;
  for (const auto& v : list) {
    if (v == variant()) return true;
  }
  return false;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Without a "devices" section this prints an empty JSON array and exits with 0. The texts are
// written as they stand, without the "latin1:" decoding.
int run_devices() {
  const Json d = g_script.value("devices", Json::object());
  std::cout << d.value("stdout", std::string("[]")) << std::flush;
  std::cerr << d.value("stderr", std::string()) << std::flush;
  return d.value("exit_code", 0);
}

int run_serve() {
  char cwd[4096] = {};
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  Json start{{"event", "start"}, {"cwd", cwd}, {"args", Json::array()}, {"env", Json::object()}};
  for (const char* name : {"VIRE_SERVER_UNLOAD_TIMEOUT", "VIRE_SERVER_FFMPEG_PATH", "GGML_NO_BACKTRACE",
                           "SERVER_CPU_VARIANT", "TEMP", "TMP", "DIVIDAVIDO_LOG", "GGML_BACKEND_PATH"}) {
    // Unset variables are left out of the record, which tells them apart from variables set to
    // empty text.
    if (const char* v = std::getenv(name)) start["env"][name] = v;
  }
  log_record(start);

  const Json startup = g_script.value("startup", Json::object());
  if (startup.contains("stderr")) std::cerr << bytes(startup["stderr"]) << std::flush;
  // Both faults come before the port is bound: a death leaves no ready line, and "silent" keeps
  // the process alive without ever printing one.
  if (startup.contains("die")) die(startup["die"]);
  if (startup.value("silent", false)) {
    for (;;) sleep_ms(1000);
  }

  httplib::Server http;
  // The checks run in order and the first that applies decides: deaths, then GPU or CPU refusal,
  // then a fixed status, then success. The request is logged first, so even a load that kills the
  // process leaves a record.
  http.Post("/v1/models/load", [](const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    log_record({{"event", "load"}, {"body", body}});
    const Json load = g_script.value("load", Json::object());
    if (variant_listed(load.value("sigill_variants", Json::array()))) {
      die({{"stderr", "illegal instruction in the CPU backend\n"}, {"signal", SIGILL}});
    }
    if (load.contains("die")) die(load["die"]);
    // A body that is not a JSON object counts as a load that allows the GPU.
    const bool no_gpu = body.is_object() && body.value("no_gpu", false);
    if (load.value("refuse_gpu", false) && !no_gpu) {
      res.status = 500;
      res.set_content("failed to initialise the GPU backend", "text/plain");
      return;
    }
    if (load.value("refuse_cpu", false) && no_gpu) {
      res.status = 500;
      res.set_content("cpu refused", "text/plain");
      return;
    }
    // A scripted status, even 200, returns before the load kind is remembered, so the previous
    // successful load still decides the transcription script.
    if (load.contains("status")) {
      res.status = load["status"].get<int>();
      res.set_content(load.value("body", std::string()), "text/plain");
      return;
    }
    g_last_load_no_gpu = no_gpu;
    res.set_content(R"({"status":"loaded"})", "application/json");
  });
  http.Post("/v1/models/metadata", [](const httplib::Request& req, httplib::Response& res) {
    log_record({{"event", "metadata"}, {"body", Json::parse(req.body, nullptr, false)}});
    const Json m = g_script.value("metadata", Json::object());
    res.status = m.value("status", 200);
    res.set_content(m.value("body", std::string()), "application/json");
  });
  http.Post("/v1/audio/transcriptions", [](const httplib::Request& req, httplib::Response& res) {
    Json fields = Json::array();
    for (const auto& [name, file] : req.files) {
      // Uploads are logged by name and size only; the content is recorded just for parts without a
      // file name, the plain form fields.
      fields.push_back({{"name", name},
                        {"filename", file.filename},
                        {"size", file.content.size()},
                        {"value", file.filename.empty() ? file.content : std::string()}});
    }
    const int n = ++g_transcriptions;
    log_record({{"event", "transcribe"}, {"n", n}, {"fields", fields}});
    // A script per load kind: "transcribe_cpu" applies after a load with no_gpu.
    Json t = g_script.value("transcribe", Json::object());
    // The CPU section replaces "transcribe" as a whole; the two are not merged.
    if (g_last_load_no_gpu && g_script.contains("transcribe_cpu")) t = g_script["transcribe_cpu"];
    // A server that takes the upload and then answers nothing, not even headers.
    if (t.value("hold_ms", 0) > 0) sleep_ms(t["hold_ms"].get<int>());
    if (t.contains("status")) {
      res.status = t["status"].get<int>();
      res.set_content(t.value("body", std::string()), "application/json");
      return;
    }
    // The script is captured by value because the provider runs after this handler has returned.
    // Returning false gives up the response when a write fails.
    res.set_chunked_content_provider("application/x-ndjson", [t](size_t, httplib::DataSink& sink) {
      const int delay = t.value("delay_ms", 0);
      for (const auto& line : t.value("lines", Json::array())) {
        std::string text;
        if (line.is_string()) {
          // String lines get no newline added, so a script can send broken or partial lines;
          // objects are dumped with one.
          text = bytes(line);
        } else if (line.value("text", "") == "@now") {
          // The write time on the system-wide monotonic clock, for latency measurements.
          Json stamped = line;
          const auto now = std::chrono::steady_clock::now().time_since_epoch();
          stamped["text"] = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
          text = stamped.dump() + "\n";
        } else {
          text = line.dump() + "\n";
        }
        if (!sink.write(text.data(), text.size())) return false;
        if (delay > 0) sleep_ms(delay);
      }
      const std::string then = t.value("then", std::string("end"));
      // The lines above have already been written, so the client sees a stream cut off midway. The
      // exit code is 9 unless the script gives its own "die".
      if (then == "die") die(t.value("die", Json{{"exit_code", 9}}));
      if (then == "stall") {
        // Waits in 50 ms steps, 12000 of them by default for ten minutes, and stops early once the
        // client is gone. The stream then ends normally.
        for (int i = 0; i < t.value("stall_ms", 600000) / 50 && sink.is_writable(); ++i) sleep_ms(50);
      }
      if (then == "keepalive") {
        // Blank lines every 100 ms, as the real server writes while it works, then the closing lines.
        for (int i = 0; i < t.value("keepalive_ms", 600000) / 100; ++i) {
          if (!sink.write("\n", 1)) return false;
          sleep_ms(100);
        }
        for (const auto& line : t.value("after", Json::array())) {
          const std::string text = line.dump() + "\n";
          if (!sink.write(text.data(), text.size())) return false;
        }
      }
      sink.done();
      return true;
    });
  });

  const int port = http.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "failed to bind\n";
    return 1;
  }
  // A scripted ready line replaces the JSON one entirely: no newline is added and the real port is
  // not filled in. By default the port printed is the one just bound, whatever the command line
  // asked for.
  if (startup.contains("ready_line")) {
    std::cout << bytes(startup["ready_line"]) << std::flush;
  } else {
    std::cout << Json{{"status", "ready"}, {"port", port}}.dump() << "\n" << std::flush;
  }
  if (startup.contains("after_ready_stdout")) std::cout << bytes(startup["after_ready_stdout"]) << std::flush;
  // Blocks while the server is running.
  http.listen_after_bind();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("DZ_FAKE_SERVER_SCRIPT")) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    g_script = Json::parse(text.str(), nullptr, false);
    // A script that is missing or does not parse acts as an empty one, so the sections all take
    // their defaults.
    if (g_script.is_discarded()) g_script = Json::object();
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "devices") return run_devices();
  if (mode == "serve") return run_serve();
  std::cerr << "usage: fake-transcription-server serve --port 0 | devices\n";
  // Exit code 2 marks a wrong call, apart from the 1 of a failed bind.
  return 2;
}
