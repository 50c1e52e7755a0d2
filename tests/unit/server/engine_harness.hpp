// A headless application with the engine client's state, pointed at the fake or the real server.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/launcher_entry.hpp"
#include "platform/log.hpp"
#include "shell/headless.hpp"
#include "src/server/state.hpp"

namespace dz::test {

namespace fs = std::filesystem;
using shell::Json;

inline fs::path fake_server_path() { return DZ_FAKE_SERVER; }
// Empty when the real server is not part of this build.
inline std::string real_server_path() { return DZ_REAL_SERVER; }

struct HarnessOptions {
  std::optional<fs::path> program = fake_server_path();
  std::chrono::milliseconds ready_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(30);
  bool main_window = true;
  std::chrono::milliseconds slot_wait = std::chrono::seconds(30);
  std::chrono::milliseconds turn_wait = std::chrono::minutes(10);
};

class EngineHarness {
 public:
  explicit EngineHarness(HarnessOptions options = {});
  ~EngineHarness();

  // Writes the fake server's script and points the fake (started from now on) at it.
  void script(const Json& script);
  // What the fake recorded, filtered by its "event" field.
  std::vector<Json> fake_log(const std::string& event) const;
  // A 16 kHz mono 16-bit WAV of `seconds` of quiet noise.
  fs::path audio_file(double seconds = 1.0, const std::string& name = "audio.wav");
  shell::CallResult call(const std::string& command, Json args = Json::object(),
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Events the window "main" received under this name, in order.
  std::vector<Json> events(const std::string& name) const;
  std::optional<Json> setting(const std::string& key) const;
  void set_setting(const std::string& key, Json value);

  fs::path dir;
  shell::HeadlessHost* host = nullptr;
  std::unique_ptr<shell::App> app;
  std::shared_ptr<server::ServerState> state;
  std::shared_ptr<platform::RecordingTaskbarProgress> taskbar;
};

// Captures log events (message and fields) while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
    nlohmann::ordered_json fields;
  };
  std::vector<Line> lines() const;
  size_t count_containing(const std::string& text) const;

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<Line> lines;
  };
  std::shared_ptr<Shared> shared_;
};

void write_wav(const fs::path& path, double seconds, unsigned seed = 1);

}  // namespace dz::test
