/*
 * Builds a headless application inside a temporary folder, so that tests can send it commands and
 * then look at the events, settings and log lines that result. The constructor ties folders,
 * dispatcher, server state and taskbar recorder together and sets the environment variables for
 * the fake server; script() changes one of them, so it has to run before the server it is meant
 * for starts. Those variables belong to the whole process, so two harnesses alive at once share
 * them. LogCapture works apart from the harness: it replaces the installed log sinks and stores
 * events under a mutex.
 */
#include "engine_harness.hpp"

#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "src/core/dispatch.hpp"
#include "src/core/progress.hpp"
#include "src/settings/config.hpp"

namespace dz::test {

EngineHarness::EngineHarness(HarnessOptions options) {
  char tmpl[] = "/tmp/dz-engine-XXXXXX";
  // mkdtemp writes the unique name over the X characters in place, which is why the template is a
  // local array and not a pointer to a literal.
  dir = ::mkdtemp(tmpl);
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "data");
  auto h = std::make_unique<shell::HeadlessHost>();
  // The raw pointer has to be taken before the host is moved into the app below, because the
  // unique pointer is empty afterwards.
  host = h.get();
  shell::AppPaths paths;
  paths.config_dir = dir / "config";
  paths.local_data_dir = dir / "data";
  paths.cache_dir = dir / "cache";
  paths.resource_dir = fs::path(DZ_BINARY_DIR) / "bin";
  app = std::make_unique<shell::App>(std::move(h), paths);
  app->set_dispatcher(cmd::dispatch_command);
  state = app->manage(std::make_shared<server::ServerState>(server::ServerStateOptions{
      options.program, options.ready_timeout, options.stall_timeout, options.slot_wait, options.turn_wait}));
  taskbar = std::make_shared<platform::RecordingTaskbarProgress>();
  app->manage(std::make_shared<TaskbarProgressState>(TaskbarProgressState{taskbar}));
  if (options.main_window) (void)host->create_window({.label = "main"});
  ::setenv("DZ_FAKE_SERVER_LOG", (dir / "fake.log").c_str(), 1);
  ::unsetenv("DZ_FAKE_SERVER_SCRIPT");
}

EngineHarness::~EngineHarness() {
  app->shutdown_workers();
  {
    // The guard lives in its own block, so the lock is released before the app is destroyed.
    auto guard = state->lock();
    guard.server().reset();
  }
  app.reset();
  std::error_code ec;
  // The overload with an error code does not throw when the removal fails; an exception leaving a
  // destructor would end the test program.
  fs::remove_all(dir, ec);
}

void EngineHarness::script(const Json& script) {
  const fs::path p = dir / "script.json";
  std::ofstream(p) << script.dump();
  ::setenv("DZ_FAKE_SERVER_SCRIPT", p.c_str(), 1);
}

std::vector<Json> EngineHarness::fake_log(const std::string& event) const {
  std::vector<Json> out;
  std::ifstream in(dir / "fake.log");
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions turned off, a line that is not valid JSON, such as one only half written,
    // becomes a discarded value and is skipped.
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("event", "") == event) out.push_back(std::move(j));
  }
  return out;
}

fs::path EngineHarness::audio_file(double seconds, const std::string& name) {
  const fs::path p = dir / name;
  write_wav(p, seconds);
  return p;
}

shell::CallResult EngineHarness::call(const std::string& command, Json args, std::chrono::milliseconds timeout) {
  return shell::call(*app, command, std::move(args), "main", timeout);
}

std::vector<Json> EngineHarness::events(const std::string& name) const {
  std::vector<Json> out;
  for (const auto& e : host->events_named(name)) {
    if (e.label == "main") out.push_back(e.payload);
  }
  return out;
}

std::optional<Json> EngineHarness::setting(const std::string& key) const {
  auto store = open_config_store(*app);
  if (!store) return std::nullopt;
  return (*store)->get(key);
}

void EngineHarness::set_setting(const std::string& key, Json value) {
  auto store = open_config_store(*app);
  if (store) (*store)->set(key, std::move(value));
}

namespace {
class CaptureSink final : public log::Sink {
 public:
  explicit CaptureSink(std::function<void(const log::Event&)> fn)
      : log::Sink(log::Filter::parse("trace")), fn_(std::move(fn)) {}
  void write(const log::Event& e) override { fn_(e); }

 private:
  std::function<void(const log::Event&)> fn_;
};
}  // namespace

LogCapture::LogCapture() : shared_(std::make_shared<Shared>()) {
  log::reset_for_tests();
  std::vector<std::unique_ptr<log::Sink>> sinks;
  // The sink keeps its own reference to the shared buffer instead of a pointer to this LogCapture,
  // so the buffer lives as long as the sink does.
  sinks.push_back(std::make_unique<CaptureSink>([s = shared_](const log::Event& e) {
    std::lock_guard lock(s->mutex);
    s->lines.push_back({e.level, std::string(e.target), e.message, e.fields});
  }));
  (void)log::install(std::move(sinks));
}

LogCapture::~LogCapture() { log::reset_for_tests(); }

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lines;
}

size_t LogCapture::count_containing(const std::string& text) const {
  size_t n = 0;
  for (const auto& l : lines()) {
    if (l.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

void write_wav(const fs::path& path, double seconds, unsigned seed) {
  const uint32_t rate = 16000;
  const auto samples = static_cast<uint32_t>(seconds * rate);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-300, 300);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first eight bytes: 36 header bytes plus two per sample. One
  // second is 16000 samples, so 32036 here and 32000 in the data chunk.
  u32(36 + samples * 2);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(samples * 2);
  for (uint32_t i = 0; i < samples; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(noise(rng))));
}

}  // namespace dz::test
