// The speech engine: one whisper.cpp model loaded at a time, one transcription at a time, and the
// idle unload. Times in the results are seconds, already clamped to the audio's length.
#pragma once

#include "error.hpp"
#include "model_file.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct whisper_context;

namespace zrd {

struct TranscribeOptions {
  std::string language;  // empty or "auto": detect
  bool translate = false;
  int n_threads = 0;
  std::string prompt;
  std::optional<float> temperature;
  std::optional<float> temperature_inc;
  int best_of = 0;
  int beam_size = 0;
  bool beam_search = false;
  int max_text_ctx = 0;
  int max_segment_len = 0;
  int max_tokens = 0;
  bool word_timestamps = false;
  std::string vad_model;
  bool stable_timestamps = false;
  std::string diarize_model;
};

struct Word {
  double start = 0, end = 0;
  std::string text;
};

struct Segment {
  double start = 0, end = 0;
  std::string text;
  std::optional<int> speaker;
  std::vector<Word> words;
};

struct TranscribeEvents {
  std::function<void(const std::string&)> stage;
  std::function<void(int)> progress;
  std::function<void(const Segment&)> segment;
};

struct Transcript {
  std::string text;
  std::string language;
  std::vector<Segment> segments;
};

struct EngineStatus {
  std::string model_path;  // empty: none requested yet
  bool loaded = false;
  bool busy = false;
};

// whisper.cpp's limit on best_of and beam_size.
constexpr int max_decoders = 8;

// Splits a prompt into chunks that whisper.cpp tokenises as the whole text would be (words with
// their leading space), cutting longer runs at character boundaries so no chunk exceeds max_bytes
// (UTF-8 characters are never split, so a chunk may exceed it by up to three bytes).
std::vector<std::string_view> prompt_chunks(std::string_view text, size_t max_bytes);

// The ModelMetadata answer for a checked speech model.
nlohmann::ordered_json model_metadata(const SpeechModelInfo& info);
// Checks the options that do not need a model (language code, files named by the options).
Result<void> validate_options(const TranscribeOptions& options);
// Routes whisper.cpp and ggml log lines into our log.
void install_engine_logging();

// Makes every thread allocate from the process's main heap; call before any thread starts.
void use_main_heap_only();

class Engine {
 public:
  // unload_after: zero keeps the model loaded.
  explicit Engine(std::chrono::milliseconds unload_after);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Result<void> load(const std::string& path, std::optional<int> gpu_device, bool no_gpu);

  // The single transcription slot: try_begin() answers 0 while another run holds it, else the
  // ticket of the new run, which end() takes to free the slot.
  uint64_t try_begin();
  void end(uint64_t ticket);
  // The run's client has left and its abort flag is set. The slot is freed at once: what the run
  // is doing may not stop at the flag (reading a WAV file, whisper.cpp's mel pass), so it finishes
  // alone, and a new run meanwhile gets a whisper.cpp state of its own. One such run at a time:
  // each holds its audio.
  void abandon(uint64_t ticket);

  // Starts no whisper.cpp pass once `abort` is set.
  Result<Transcript> transcribe(const std::vector<float>& samples, const TranscribeOptions& options,
                                const TranscribeEvents& events, const std::atomic<bool>& abort);
  EngineStatus status();

 private:
  Result<void> load_locked(std::unique_lock<std::mutex>& lock, const std::string& path, std::optional<int> gpu_device,
                           bool no_gpu);
  void unload_loop();

  // Held by a load and while a run starts and ends; whisper.cpp runs without it.
  std::mutex ctx_mutex_;
  std::condition_variable runs_cv_;
  int runs_ = 0;                 // calls into whisper.cpp under way
  bool own_state_busy_ = false;  // the context's own state is in use
  bool loading_ = false;
  uint64_t left_alone_ = 0;  // an abandoned run that has not ended yet
  whisper_context* ctx_ = nullptr;
  std::string path_;
  std::optional<int> gpu_device_;
  bool no_gpu_ = false;
  SpeechModelInfo info_;
  std::atomic<uint64_t> holder_{0};  // the ticket holding the slot
  std::atomic<uint64_t> next_ticket_{0};
  std::atomic<bool> loaded_{false};

  std::chrono::milliseconds unload_after_;
  std::mutex idle_mutex_;
  std::condition_variable idle_cv_;
  std::chrono::steady_clock::time_point last_used_;
  std::string requested_path_;  // guarded by idle_mutex_: readable while a load or transcription runs
  bool stopping_ = false;
  std::thread unload_thread_;
};

// Parses VIRE_SERVER_UNLOAD_TIMEOUT: "0" (never), "15m", "30s", "2h", "500ms"; a bare number is seconds.
std::optional<std::chrono::milliseconds> parse_unload_timeout(const std::string& text);

}  // namespace zrd
