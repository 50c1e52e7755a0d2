/*
 * Turns audio samples into a transcript with one loaded whisper.cpp context, which it loads on
 * request, frees after idle time and reloads when the next run needs it. A caller takes a ticket
 * from try_begin(), passes the audio to transcribe() and gives the ticket back with end(). While
 * whisper.cpp works, its callbacks reach the call's RunState, which gathers segments into the
 * Transcript and forwards events. Runs count themselves in runs_ under ctx_mutex_ and then work
 * without the lock, so the context may be freed only while that count is zero. The slot in holder_
 * is separate from that count, because an abandoned run gives up the slot but still uses the
 * context.
 */
#include "engine.hpp"

#include "audio.hpp"
#include "log.hpp"
#include "platform/process.hpp"
#include "platform/text/utf8.hpp"
#include "text.hpp"

#include <whisper.h>

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <new>

namespace zrd {
namespace {

constexpr std::string_view engine_target = "zovuredavo_rarezovavi_dazavi::engine";

// The last error line whisper.cpp logged on this thread, to explain a failed load.
thread_local std::string t_last_engine_error;

void engine_log(ggml_log_level level, const char* text, void*) {
  std::string_view line(text ? text : "");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  using dz::log::Level;
  // Engine lines are logged one step below their own level, so an engine error shows as a warning
  // here. Levels not named below stay at Trace.
  Level l = Level::Trace;
  if (level == GGML_LOG_LEVEL_ERROR) {
    l = Level::Warn;
    t_last_engine_error.assign(line);
  } else if (level == GGML_LOG_LEVEL_WARN) {
    l = Level::Info;
  } else if (level == GGML_LOG_LEVEL_INFO) {
    l = Level::Debug;
  }
  DZ_LOG_AT(l, "zovuredavo_rarezovavi_dazavi::whisper", "{}", line);
}

// Loudness envelope in 10 ms frames, for snapping times to speech (stable timestamps).
std::vector<float> energy_frames(const std::vector<float>& samples) {
  constexpr size_t frame = sample_rate / 100;
  // Rounds up so a partial last frame counts: at 160 samples a frame, 401 samples give (401 + 159)
  // / 160 = 3 frames, the last holding 81 samples.
  std::vector<float> out((samples.size() + frame - 1) / frame);
  for (size_t f = 0; f < out.size(); ++f) {
    double sum = 0;
    size_t begin = f * frame, end = std::min(samples.size(), begin + frame);
    for (size_t i = begin; i < end; ++i) sum += double(samples[i]) * samples[i];
    // Root mean square over the samples really present, so a short last frame is not made quieter
    // by its missing part.
    out[f] = static_cast<float>(std::sqrt(sum / double(std::max<size_t>(1, end - begin))));
  }
  return out;
}

// Moves start forward and end backward past silence inside [start, end]; unchanged when the span
// holds no sound at all.
void snap_to_speech(const std::vector<float>& energy, float threshold, double& start, double& end) {
  if (energy.empty() || end <= start) return;
  // Seconds become frame indexes, 1.234 s being frame 123. The clamp keeps times at or past the
  // end of the audio on the last frame.
  auto first = static_cast<size_t>(std::clamp(start * 100.0, 0.0, double(energy.size() - 1)));
  auto last = static_cast<size_t>(std::clamp(end * 100.0, 0.0, double(energy.size() - 1)));
  size_t a = first, b = last;
  while (a < last && energy[a] < threshold) ++a;
  while (b > a && energy[b] < threshold) --b;
  // A span with a single loud frame ends with a == b and also keeps its times, since cutting it to
  // 10 ms would leave almost nothing.
  if (a >= b || energy[a] < threshold) return;
  // Frame b lasts until (b + 1) / 100, hence the added one below. With 1.00 to 2.00 s and sound in
  // frames 120 to 169, the result is 1.20 to 1.70 s. The max and min let the span shrink but never
  // grow.
  start = std::max(start, a / 100.0);
  end = std::min(end, (b + 1) / 100.0);
}

// What the whisper.cpp callbacks need from one transcribe() call, passed as their user pointer. It
// points at that call's arguments and locals, so it must not outlive the call.
struct RunState {
  whisper_context* ctx;
  const TranscribeOptions* options;
  const TranscribeEvents* events;
  const std::atomic<bool>* abort;
  double duration;
  std::vector<float> energy;
  float threshold = 0;
  int speaker = 0;
  // Starts below the valid range so that a first report of 0 still counts as a change.
  int last_progress = -1;
  // Start of the previous segment after snapping; the next one may not begin earlier.
  double last_start = 0;
  Transcript* transcript;
};

// Joins tokens into words: a token that begins with a space opens a new word and others extend the
// current one, so " hel", "lo", " you" give "hello" and "you". Times are clamped to the segment.
std::vector<Word> segment_words(whisper_context* ctx, whisper_state* state, int i, double seg_start, double seg_end) {
  std::vector<Word> words;
  const int n = whisper_full_n_tokens_from_state(state, i);
  const whisper_token eot = whisper_token_eot(ctx);
  std::string raw;
  Word current;
  bool open = false;
  auto flush = [&] {
    if (!open) return;
    // Repaired once per word rather than per token, because the bytes of one character can be
    // spread over several tokens and are only valid when joined.
    current.text = dz::text::repair_utf8(raw);
    auto b = current.text.find_first_not_of(' ');
    current.text = b == std::string::npos ? "" : current.text.substr(b);
    // A word made only of spaces is empty by now and is dropped.
    if (!current.text.empty()) words.push_back(current);
    raw.clear();
    open = false;
  };
  for (int j = 0; j < n; ++j) {
    auto data = whisper_full_get_token_data_from_state(state, i, j);
    if (data.id >= eot) continue;  // special and timestamp tokens
    const char* piece = whisper_full_get_token_text_from_state(ctx, state, i, j);
    std::string_view text(piece ? piece : "");
    if (text.empty()) continue;
    double t0 = std::clamp(data.t0 / 100.0, seg_start, seg_end);
    double t1 = std::clamp(data.t1 / 100.0, seg_start, seg_end);
    if (!open || text.front() == ' ') {
      flush();
      // The end is never before the start, even when the token's own times are reversed.
      current = Word{t0, std::max(t0, t1), {}};
      open = true;
    } else {
      current.end = std::max(current.end, t1);
    }
    raw.append(text);
  }
  // No later token closes the last word, so it is stored here.
  flush();
  // Keep word times ordered; whisper's token times can step back by a frame.
  for (size_t k = 1; k < words.size(); ++k) {
    // A word at 1.18 s after one at 1.20 s is moved to 1.20 s; its end then follows if it would
    // fall before that start.
    words[k].start = std::max(words[k].start, words[k - 1].start);
    words[k].end = std::max(words[k].end, words[k].start);
  }
  return words;
}

// Reads the state whisper.cpp hands over: a run may use a state of its own (Engine::abandon).
void on_new_segment(whisper_context* ctx, whisper_state* state, int n_new, void* user) {
  auto& run = *static_cast<RunState*>(user);
  const int total = whisper_full_n_segments_from_state(state);
  // Only the n_new latest segments are read, as earlier calls have handled those before them.
  for (int i = total - n_new; i < total; ++i) {
    Segment seg;
    // Segment times can run past the end of the audio: clamp them, and keep starts ordered.
    seg.start = std::clamp(whisper_full_get_segment_t0_from_state(state, i) / 100.0, 0.0, run.duration);
    // whisper.cpp counts in hundredths of a second, so 250 is 2.5 s.
    seg.end = std::clamp(whisper_full_get_segment_t1_from_state(state, i) / 100.0, 0.0, run.duration);
    seg.start = std::max(seg.start, run.last_start);
    seg.end = std::max(seg.end, seg.start);
    if (run.options->stable_timestamps) snap_to_speech(run.energy, run.threshold, seg.start, seg.end);
    // Stored after snapping, which only moves a start forward, so the order set up above still
    // holds.
    run.last_start = seg.start;
    // whisper.cpp can cut a character between segments (and tokens): the JSON answer needs text.
    std::string text = dz::text::repair_utf8(whisper_full_get_segment_text_from_state(state, i));
    auto b = text.find_first_not_of(" \t\n");
    auto e = text.find_last_not_of(" \t\n");
    seg.text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
    if (run.options->word_timestamps) {
      // Words get the segment's times after clamping and snapping, so they cannot reach outside
      // the span that the client sees.
      seg.words = segment_words(ctx, state, i, seg.start, seg.end);
      if (run.options->stable_timestamps)
        for (auto& w : seg.words) snap_to_speech(run.energy, run.threshold, w.start, w.end);
    }
    if (!run.options->diarize_model.empty()) {
      // The turn flag speaks of the next segment, so this one takes the current number before it
      // is raised. With a turn flagged after the second of three segments, the speakers are 0, 0,
      // 1.
      seg.speaker = run.speaker;
      if (whisper_full_get_segment_speaker_turn_next_from_state(state, i)) ++run.speaker;
    }
    // The separating space is added only between two non-empty texts, so an empty segment leaves
    // no double space.
    if (!run.transcript->text.empty() && !seg.text.empty()) run.transcript->text += ' ';
    run.transcript->text += seg.text;
    // Must come before the push below, which moves the segment's contents away.
    if (run.events->segment) run.events->segment(seg);
    run.transcript->segments.push_back(std::move(seg));
  }
}

void on_progress(whisper_context*, whisper_state*, int progress, void* user) {
  auto& run = *static_cast<RunState*>(user);
  progress = std::clamp(progress, 0, 100);
  // Repeated values are dropped, so a listener hears only changes. transcribe() adds the closing
  // 100 if it was not reached.
  if (progress == run.last_progress) return;
  run.last_progress = progress;
  if (run.events->progress) run.events->progress(progress);
}

// The last `keep` tokens of the text, tokenised chunk by chunk from its end.
std::vector<whisper_token> prompt_tokens(whisper_context* ctx, std::string_view text, size_t keep) {
  auto chunks = prompt_chunks(text, 128);
  std::vector<std::vector<whisper_token>> from_end;
  size_t have = 0;
  // Stops once enough tokens are gathered, so the early part of a long prompt is never tokenised.
  for (auto it = chunks.rbegin(); it != chunks.rend() && have < keep; ++it) {
    // whisper_tokenize needs a terminated string, which a view into the prompt is not.
    std::string chunk(*it);
    // Every token stands for at least one byte, so the chunk's length in tokens is always enough.
    std::vector<whisper_token> tokens(chunk.size() + 1);
    int n = whisper_tokenize(ctx, chunk.c_str(), tokens.data(), static_cast<int>(tokens.size()));
    if (n <= 0) continue;
    tokens.resize(static_cast<size_t>(n));
    have += tokens.size();
    from_end.push_back(std::move(tokens));
  }
  std::vector<whisper_token> out;
  // Chunks were gathered last to first; walking them backward restores the reading order.
  for (auto it = from_end.rbegin(); it != from_end.rend(); ++it) out.insert(out.end(), it->begin(), it->end());
  // Whole chunks can overshoot the limit: with keep at 224 and 226 tokens gathered, the first two
  // go, leaving those nearest the end.
  if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
  return out;
}

bool on_abort(void* user) { return static_cast<RunState*>(user)->abort->load(); }
// The two callbacks have opposite senses: true from the abort callback stops the run, while false
// from this one does.
bool on_encoder_begin(whisper_context*, whisper_state*, void* user) { return !on_abort(user); }

}  // namespace

// The chunks are views into text, which must outlive them, and joined in order they give it back
// whole. "a bc  d" becomes "a" and " bc  d": a space next to another space is no cutting point.
// Empty text gives no chunks.
std::vector<std::string_view> prompt_chunks(std::string_view text, size_t max_bytes) {
  std::vector<std::string_view> out;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t start = 0;
  // i is the place of a possible cut, just before byte i. Starting at 1 keeps every chunk
  // non-empty, and going up to size() closes the last one.
  for (size_t i = 1; i <= text.size(); ++i) {
    bool cut = i == text.size();
    // A word keeps its leading space, as whisper.cpp's word split does.
    if (!cut && text[i] == ' ' && !is_space(text[i - 1]) && i + 1 < text.size() && !is_space(text[i + 1])) cut = true;
    // Overlong runs are cut on a character boundary.
    if (!cut && i - start >= max_bytes && (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) cut = true;
    if (cut) {
      out.push_back(text.substr(start, i - start));
      start = i;
    }
  }
  return out;
}

void use_main_heap_only() {
  // A thread's own heap grows a page at a time, one mprotect each (about 1800 while a model's
  // vocabulary is read), and a new transcription thread starts on fresh pages; the main heap grows
  // in 128 KiB steps and reuses what the load freed. Few threads here allocate at the same time.
  mallopt(M_ARENA_MAX, 1);
}

void install_engine_logging() {
  // ggml has a log hook of its own, so setting only whisper.cpp's would leave its lines outside
  // our log.
  whisper_log_set(engine_log, nullptr);
  ggml_log_set(engine_log, nullptr);
}

nlohmann::ordered_json model_metadata(const SpeechModelInfo& info) {
  nlohmann::ordered_json languages = nlohmann::ordered_json::array();
  if (info.multilingual) {
    // The limit is the highest valid id, not a count, so it is included.
    for (int id = 0; id <= whisper_lang_max_id(); ++id) languages.push_back(whisper_lang_str(id));
  } else {
    languages.push_back("en");
  }
  nlohmann::ordered_json caps;
  caps["engine"] = "whisper.cpp";
  caps["requires_vad"] = false;
  caps["languages"] = std::move(languages);
  caps["language_detection"] = info.multilingual;
  caps["streaming"] = true;
  caps["translation"] = info.multilingual;
  caps["timestamps"] = true;
  caps["text_prompts"] = true;
  nlohmann::ordered_json out;
  out["format"] = info.format;
  out["capabilities"] = std::move(caps);
  return out;
}

// Accepts a code or a full English name, such as "de" or "german". The comparison is exact, so
// callers must pass lower case.
bool known_language(const std::string& language) {
  // Looked up here rather than by whisper_lang_id, which logs unknown names through a logger
  // that cannot take long texts.
  for (int id = 0; id <= whisper_lang_max_id(); ++id)
    if (language == whisper_lang_str(id) || language == whisper_lang_str_full(id)) return true;
  return false;
}

Result<void> validate_options(const TranscribeOptions& o) {
  if (!o.language.empty() && o.language != "auto" && !known_language(o.language)) {
    // Long input is cut to 40 bytes before it is echoed. That may split a character, which
    // send_error() repairs before the message is sent.
    std::string shown = o.language.size() > 40 ? o.language.substr(0, 40) + "..." : o.language;
    return fail("invalid_request", fmt::format("unknown language \"{}\"", shown));
  }
  if (!o.vad_model.empty()) {
    if (auto v = inspect_vad_model(o.vad_model); !v) return v;
  }
  if (!o.diarize_model.empty()) {
    std::error_code ec;
    // The error_code form does not throw, so a missing or unreadable path simply counts as not a
    // file.
    if (!std::filesystem::is_regular_file(o.diarize_model, ec))
      return fail("invalid_request", fmt::format("diarize model {} is not a file", o.diarize_model));
  }
  // Written as a negated range because every comparison with NaN is false, so NaN is refused too.
  if (o.temperature && !(*o.temperature >= 0 && *o.temperature <= 2))
    return fail("invalid_request", "temperature must be between 0 and 2");
  if (o.temperature_inc && !(*o.temperature_inc >= 0 && *o.temperature_inc <= 1))
    return fail("invalid_request", "temperature_inc must be between 0 and 1");
  // Only the upper limit is checked: zero or less means "not given", and transcribe() then keeps
  // whisper.cpp's default.
  if (o.best_of > max_decoders || o.beam_size > max_decoders)
    return fail("invalid_request", fmt::format("best_of and beam_size are at most {}", max_decoders));
  return {};
}

std::optional<std::chrono::milliseconds> parse_unload_timeout(const std::string& text) { return parse_duration(text); }

Engine::Engine(std::chrono::milliseconds unload_after)
    : unload_after_(unload_after), last_used_(std::chrono::steady_clock::now()) {
  // Started in the body, once every member the thread uses has been initialised. With a zero
  // timeout there is no thread.
  if (unload_after_.count() > 0) unload_thread_ = std::thread([this] { unload_loop(); });
}

Engine::~Engine() {
  {
    std::lock_guard lock(idle_mutex_);
    // Set under the mutex the unloader waits on; otherwise the flag could change between its check
    // and its wait, and the join below would hang.
    stopping_ = true;
  }
  idle_cv_.notify_all();
  if (unload_thread_.joinable()) unload_thread_.join();
  std::unique_lock lock(ctx_mutex_);
  // The context cannot be freed under a run that still uses it; each run signals runs_cv_ as it
  // finishes.
  runs_cv_.wait(lock, [&] { return runs_ == 0; });
  if (ctx_) whisper_free(ctx_);
}

void Engine::unload_loop() {
  dz::platform::name_this_thread("unload");
  std::unique_lock lock(idle_mutex_);
  while (!stopping_) {
    if (!loaded_.load()) {
      // Nothing to unload until a load, which wakes this thread: no timer while the server idles.
      idle_cv_.wait(lock, [&] { return stopping_ || loaded_.load(); });
      continue;
    }
    // Computed afresh in every round, so a run that ends during the wait moves the deadline: with
    // a 15 minute timeout, last use at 12:00 and again at 12:10 means unloading at 12:25, not
    // 12:15.
    auto deadline = last_used_ + unload_after_;
    if (std::chrono::steady_clock::now() < deadline) {
      idle_cv_.wait_until(lock, deadline);
      continue;
    }
    // Only tried, never waited for: load() takes ctx_mutex_ first and idle_mutex_ second, so
    // blocking here in the reverse order could deadlock.
    std::unique_lock ctx_lock(ctx_mutex_, std::try_to_lock);
    if (holder_.load() != 0 || !ctx_lock.owns_lock() || runs_ > 0 || loading_) {
      idle_cv_.wait_for(lock, std::chrono::milliseconds(200));
      continue;
    }
    if (ctx_) {
      DZ_INFO(engine_target, "unloading {} after {} ms idle", path_, unload_after_.count());
      whisper_free(ctx_);
      ctx_ = nullptr;
    }
    // path_ stays set, which is how the next transcribe() knows what to load again. This thread
    // then goes back to the wait without a timer.
    loaded_ = false;
  }
}

Result<void> Engine::load(const std::string& path, std::optional<int> gpu_device, bool no_gpu) {
  std::unique_lock lock(ctx_mutex_, std::try_to_lock);
  // Answers "busy" at once rather than queueing behind a run or another load. An abandoned run
  // does not hold the slot, so it gets past this test and is waited for in load_locked().
  if (!lock.owns_lock() || holder_.load() != 0 || loading_)
    return fail("busy", "a transcription or another model load is running");
  auto r = load_locked(lock, path, gpu_device, no_gpu);
  {
    std::lock_guard idle(idle_mutex_);
    // The idle time counts from the end of the load, so a slow load does not use up its own
    // timeout.
    last_used_ = std::chrono::steady_clock::now();
  }
  idle_cv_.notify_all();
  return r;
}

// The caller must hold ctx_mutex_ through lock, which is still held on return. The wait for runs
// releases it for a while, which is why loading_ is raised before.
Result<void> Engine::load_locked(std::unique_lock<std::mutex>& lock, const std::string& path,
                                 std::optional<int> gpu_device, bool no_gpu) {
  // An abandoned run still uses the context: it ends at the encoder, once its mel pass is done.
  // Runs that would start meanwhile wait for the load.
  loading_ = true;
  runs_cv_.wait(lock, [&] { return runs_ == 0; });
  // Lowers loading_ on every way out, including failures and exceptions; left raised, it would
  // make later loads answer "busy" and block transcriptions for good.
  struct Done {
    Engine& e;
    ~Done() {
      e.loading_ = false;
      e.runs_cv_.notify_all();
    }
  } done{*this};
  // whisper.cpp reads the very file that was checked, not whatever the path names by then.
  auto file = open_model_file(path);
  if (!file) return std::unexpected(file.error());
  auto info = inspect_speech_model(file->get(), path);
  if (!info) return std::unexpected(info.error());
  // The inspection has moved the read position, and whisper.cpp must start from the first byte.
  if (fseeko(file->get(), 0, SEEK_SET) != 0) return fail("invalid_model", fmt::format("cannot read {}", path));
  // The old model goes only after the new file has passed inspection, but before the new one is
  // read, so both need not fit in memory together. If reading then fails, path_ still names the
  // old model and the next transcription loads it again.
  if (ctx_) {
    whisper_free(ctx_);
    ctx_ = nullptr;
    loaded_ = false;
  }
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = !no_gpu;
  cparams.gpu_device = gpu_device.value_or(0);
  t_last_engine_error.clear();
  const auto t0 = std::chrono::steady_clock::now();
  whisper_context* ctx = nullptr;
  try {
    whisper_model_loader loader{};
    loader.context = file->get();
    loader.read = [](void* f, void* out, size_t n) { return std::fread(out, 1, n, static_cast<std::FILE*>(f)); };
    loader.eof = [](void* f) { return std::feof(static_cast<std::FILE*>(f)) != 0; };
    // The handle stays owned by file, so whisper.cpp must not close it.
    loader.close = [](void*) {};
    ctx = whisper_init_with_params(&loader, cparams);
  } catch (const std::bad_alloc&) {
    return fail("out_of_memory", fmt::format("not enough memory to load {}", path));
  } catch (const std::exception& e) {
    return fail("invalid_model", fmt::format("failed to load {}: {}", path, e.what()));
  }
  // whisper.cpp reports most failures by a null context alone; the reason comes from the last
  // error line logged on this thread since the clear above.
  if (!ctx) {
    return fail("invalid_model", fmt::format("failed to load {}{}{}", path, t_last_engine_error.empty() ? "" : ": ",
                                             t_last_engine_error));
  }
  ctx_ = ctx;
  path_ = path;
  {
    std::lock_guard idle(idle_mutex_);
    requested_path_ = path;
  }
  gpu_device_ = gpu_device;
  no_gpu_ = no_gpu;
  info_ = *info;
  loaded_ = true;
  DZ_INFO(engine_target, "loaded {} in {} ms", path,
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  return {};
}

// Tickets start at 1, which leaves 0 free to mean "none". A failed try also uses up a number, so a
// ticket is never handed out twice.
uint64_t Engine::try_begin() {
  const uint64_t ticket = ++next_ticket_;
  uint64_t expected = 0;
  return holder_.compare_exchange_strong(expected, ticket) ? ticket : 0;
}

void Engine::end(uint64_t ticket) {
  {
    std::lock_guard idle(idle_mutex_);
    last_used_ = std::chrono::steady_clock::now();
  }
  {
    std::lock_guard lock(ctx_mutex_);
    // Allows another run to be abandoned from now on.
    if (left_alone_ == ticket) left_alone_ = 0;
  }
  // An abandoned run has already given the slot up, maybe to the next one.
  uint64_t expected = ticket;
  // Frees the slot only if this ticket still holds it. If run 5 was abandoned and run 7 has the
  // slot, end(5) changes nothing.
  holder_.compare_exchange_strong(expected, 0);
  idle_cv_.notify_all();
}

void Engine::abandon(uint64_t ticket) {
  std::lock_guard lock(ctx_mutex_);
  // While one abandoned run is still going, a second keeps the slot until its own end().
  if (ticket == 0 || left_alone_ != 0) return;
  uint64_t expected = ticket;
  // Fails when the run has already ended, so left_alone_ is never set for a ticket that no end()
  // will clear.
  if (!holder_.compare_exchange_strong(expected, 0)) return;
  left_alone_ = ticket;
  DZ_INFO(engine_target, "the client left; its run finishes alone and the slot is free");
}

// Stays off ctx_mutex_, so it answers even while a model is loading. The fields are read one after
// another and may belong to slightly different moments.
EngineStatus Engine::status() {
  EngineStatus s;
  s.busy = holder_.load() != 0;
  s.loaded = loaded_.load();
  std::lock_guard lock(idle_mutex_);
  s.model_path = requested_path_;
  return s;
}

Result<Transcript> Engine::transcribe(const std::vector<float>& samples, const TranscribeOptions& options,
                                      const TranscribeEvents& events, const std::atomic<bool>& abort) {
  std::unique_lock lock(ctx_mutex_);
  // The wait releases the mutex, so a load that is itself waiting for runs to end can go on.
  runs_cv_.wait(lock, [&] { return !loading_; });
  if (!ctx_) {
    if (path_.empty()) return fail("no_model", "no model loaded; POST /v1/models/load first");
    // Reloading after an idle unload is still part of "preparing".
    if (auto r = load_locked(lock, path_, gpu_device_, no_gpu_); !r) return std::unexpected(r.error());
    // The unloader's mutex, taken once first: a wake-up sent between its look at `loaded_` and
    // its wait would be lost.
    { std::lock_guard idle(idle_mutex_); }
    idle_cv_.notify_all();
  }
  // The context's own state, unless an abandoned run still has it: then a state of this run's
  // own. VAD runs only on the context's state (whisper_full), so such a run waits for it.
  while (own_state_busy_ && !options.vad_model.empty() && !abort.load())
    runs_cv_.wait_for(lock, std::chrono::milliseconds(20));
  if (abort.load()) return fail("aborted", "the transcription was aborted");
  whisper_state* state = nullptr;
  if (own_state_busy_) {
    state = whisper_init_state(ctx_);
    if (!state) return fail("out_of_memory", "not enough memory for a second transcription state");
  } else {
    own_state_busy_ = true;
  }
  whisper_context* const ctx = ctx_;
  const SpeechModelInfo info = info_;
  // Counted before the mutex is released: from here a load, the unloader and the destructor leave
  // the context in place.
  ++runs_;
  lock.unlock();
  // Gives back the state and the run count on every way out. A null state stands for the context's
  // own, which is only marked free.
  struct Finish {
    Engine& e;
    whisper_state* state;
    ~Finish() {
      std::lock_guard l(e.ctx_mutex_);
      if (state)
        whisper_free_state(state);
      else
        e.own_state_busy_ = false;
      --e.runs_;
      e.runs_cv_.notify_all();
    }
  } finish{*this, state};

  RunState run{};
  Transcript transcript;
  run.ctx = ctx;
  run.options = &options;
  run.events = &events;
  run.abort = &abort;
  run.duration = double(samples.size()) / sample_rate;
  run.transcript = &transcript;
  if (options.stable_timestamps) {
    run.energy = energy_frames(samples);
    float peak = run.energy.empty() ? 0.0f : *std::max_element(run.energy.begin(), run.energy.end());
    // Five percent of the loudest frame, with a floor for quiet recordings: a peak of 0.3 gives
    // 0.015, while a peak of 0.01 would give 0.0005 and is raised to 0.002.
    run.threshold = std::max(0.002f, peak * 0.05f);
  }

  // A beam size of 1 alone keeps greedy sampling.
  const bool beam = options.beam_search || options.beam_size > 1;
  whisper_full_params p = whisper_full_default_params(beam ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.print_special = false;
  if (options.n_threads > 0) p.n_threads = std::min(options.n_threads, 256);
  // Kept in a local because p.language below only points into it while whisper.cpp runs.
  std::string language = options.language.empty() ? "auto" : options.language;
  if (!info.multilingual) language = "en";  // English-only models know no other language
  DZ_INFO(engine_target, "transcribing {:.1f} s of audio, language {}", run.duration, language);
  p.language = language.c_str();
  // Set to true, this would end the run after naming the language; "auto" already detects it and
  // goes on to transcribe.
  p.detect_language = false;
  p.translate = options.translate && info.multilingual;
  // The prompt goes in as tokens: whisper.cpp's own tokeniser overflows the stack on long words.
  std::vector<whisper_token> prompt;
  if (!options.prompt.empty()) {
    // At most half of the text context, so 224 tokens of 448, which leaves room for the output.
    prompt = prompt_tokens(ctx, options.prompt, static_cast<size_t>(whisper_n_text_ctx(ctx) / 2));
    if (!prompt.empty()) {
      p.prompt_tokens = prompt.data();
      p.prompt_n_tokens = static_cast<int>(prompt.size());
    }
  }
  // The temperatures are optional values because 0 is a real choice; for the counts below, 0 means
  // "keep the default".
  if (options.temperature) p.temperature = *options.temperature;
  if (options.temperature_inc) p.temperature_inc = *options.temperature_inc;
  if (options.best_of > 0) p.greedy.best_of = options.best_of;
  if (options.beam_size > 0) p.beam_search.beam_size = options.beam_size;
  if (options.max_text_ctx > 0) p.n_max_text_ctx = options.max_text_ctx;
  if (options.max_tokens > 0) p.max_tokens = options.max_tokens;
  if (options.max_segment_len > 0) {
    p.max_len = options.max_segment_len;
    p.split_on_word = true;
    // whisper.cpp splits segments by length only when it has token times.
    p.token_timestamps = true;
  }
  if (options.word_timestamps || options.stable_timestamps) p.token_timestamps = true;
  if (!options.vad_model.empty()) {
    p.vad = true;
    p.vad_model_path = options.vad_model.c_str();
  }
  if (!options.diarize_model.empty()) p.tdrz_enable = true;
  p.new_segment_callback = on_new_segment;
  p.new_segment_callback_user_data = &run;
  p.progress_callback = on_progress;
  p.progress_callback_user_data = &run;
  p.abort_callback = on_abort;
  p.abort_callback_user_data = &run;
  p.encoder_begin_callback = on_encoder_begin;
  p.encoder_begin_callback_user_data = &run;

  if (events.stage) events.stage("transcribing");
  int rc = 0;
  try {
    rc = state ? whisper_full_with_state(ctx, state, p, samples.data(), static_cast<int>(samples.size()))
               : whisper_full(ctx, p, samples.data(), static_cast<int>(samples.size()));
  } catch (const std::bad_alloc&) {
    return fail("out_of_memory", "not enough memory for the transcription");
  } catch (const std::exception& e) {
    return fail("internal_error", fmt::format("transcription failed: {}", e.what()));
  }
  // Checked before the code, since an aborted pass also returns a failure and would be reported as
  // an internal error.
  if (abort.load()) return fail("aborted", "the transcription was aborted");
  if (rc != 0) return fail("internal_error", fmt::format("whisper_full failed with code {}", rc));
  if (run.last_progress < 100 && events.progress) events.progress(100);
  // whisper.cpp prints the timers of the context's own state only.
  if (!state && dz::log::enabled(dz::log::Level::Debug, "zovuredavo_rarezovavi_dazavi::whisper"))
    whisper_print_timings(ctx);
  // Read from the state this run used; the context's own may belong to another run.
  int lang_id = state ? whisper_full_lang_id_from_state(state) : whisper_full_lang_id(ctx);
  // Without a detected id the answer repeats the language that was asked for, which may be "auto".
  transcript.language = lang_id >= 0 ? whisper_lang_str(lang_id) : language;
  return transcript;
}

}  // namespace zrd
