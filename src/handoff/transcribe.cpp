/*
 * Takes a recording from a phone, saves it, has the server transcribe it and streams the outcome
 * back. transcribe_for_phone wraps receive_and_zavozaduzo, which works in a fixed order: receive
 * the audio, read the model settings, wait for a turn, load the model, check what it needs, run
 * the transcription. The two share one stats object that is filled step by step, so the wrapper
 * can clean up and report even when a step fails. A revocation is checked around the long waits
 * and after the run, where it takes precedence over the error it may have caused.
 */
#include "src/handoff/transcribe.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/local_time.hpp"
#include "platform/log.hpp"
#include "src/analytics/analytics.hpp"
#include "src/core/error.hpp"
#include "src/files/folders.hpp"
#include "src/server/death_error.hpp"
#include "src/server/metadata.hpp"
#include "src/server/model_loading.hpp"
#include "src/server/state.hpp"
#include "src/server/transcription_request.hpp"
#include "src/server/transcription_stream.hpp"
#include "src/settings/config.hpp"

namespace dz::handoff {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTranscribeTarget = "dividavido_zavozaduzo::handoff";
constexpr unsigned kNameAttempts = 1000;
constexpr std::size_t kTitleMaxChars = 120;
constexpr const char* kDefaultTitle = "Phone recording";

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

struct Reserved {
  fs::path path;
  int fd = -1;
};

// Creates the file as well as naming it, and the caller owns the returned descriptor. The stamp is
// taken once, so the candidates are the plain name and then the suffixes -1 to -999.
Result<Reserved> reserve_recording(const fs::path& folder, const std::string& extension) {
  const std::string stamp = platform::local_time_text("%Y-%m-%d-%H-%M-%S");
  for (unsigned n = 0; n < kNameAttempts; ++n) {
    fs::path path = folder / recording_name(stamp, n, extension);
    // O_EXCL makes the check and the creation one step, so two requests in the same second cannot
    // get the same file. Mode 0600 keeps the recording to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return Reserved{std::move(path), fd};
    if (errno == EEXIST) continue;
    return fail(fmt::format("failed to reserve {}: {}", path.string(), std::strerror(errno)));
  }
  return fail(fmt::format("could not reserve a free phone recording filename in {}", folder.string()));
}

// write may take less than it was given: if it takes 4096 of 65536 bytes, the loop goes on with
// the other 61440. A call interrupted by a signal is repeated.
Result<> write_all_fd(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error());
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

HandoffResult<> send(RequestStream& stream, HandoffEvent event) { return send_handoff_event(stream, event); }

// An activity of this request, unless its phone was revoked meanwhile.
void emit_state(const HandoffHandler& handler, RequestStream& stream, const char* state) {
  if (!stream.revoked()) emit_handoff_state(*handler.app, state);
}

// The phone's side of the stream: progress and segments written to it as they come.
class PhoneConsumer final : public server::StreamConsumer {
 public:
  explicit PhoneConsumer(RequestStream& stream) : stream_(stream) {}
  bool progress(int32_t progress) override { return sent(send(stream_, phone_event::Progress{progress})); }
  // Sent before it is kept, so `segments` holds just what went out to the phone. The text is
  // copied into the event because `seg` is moved afterwards.
  bool segment(server::TranscriptSegment seg) override {
    if (!sent(send(stream_, phone_event::Segment{seg.start, seg.stop, seg.text, seg.speaker}))) return false;
    segments.push_back(std::move(seg));
    return true;
  }
  // Only stored: the phone gets the text in the Done event, once the run has ended well.
  void result(std::string text) override { final_text = std::move(text); }

  std::vector<server::TranscriptSegment> segments;
  std::optional<std::string> final_text;
  std::optional<HandoffError> failure;

 private:
  // Keeps the reason of a failed send, because the interface can only return false; the request's
  // answer is taken from `failure` later.
  bool sent(HandoffResult<> r) {
    if (!r) failure = std::move(r.error());
    return r.has_value();
  }
  RequestStream& stream_;
};

}  // namespace

// Without a usable model path the defaults are returned whole and the other model settings are not
// read. A value of the wrong type or out of range leaves its default in place.
HandoffModelSettings read_handoff_model_settings(const shell::App& app) {
  HandoffModelSettings s;
  auto store = open_config_store(app);
  if (!store) {
    DZ_WARN(kTranscribeTarget, "handoff could not open the config store: {}", store.error().message());
    return s;
  }
  auto path = (*store)->get("model.path");
  if (!path || !path->is_string()) return s;
  std::string text = path->get<std::string>();
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return s;
  // For two spaces, "a.bin" and one space, first is 2 and the last kept index is 6, so the length
  // is 6 - 2 + 1 = 5.
  text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
  s.model_path = std::move(text);
  if (auto g = (*store)->get("model.gpuDevice"); g && g->is_number_integer()) {
    const auto v = g->get<int64_t>();
    if (v >= INT32_MIN && v <= INT32_MAX) s.gpu_device = static_cast<int32_t>(v);
  }
  if (auto g = (*store)->get("model.noGpu"); g && g->is_boolean()) s.no_gpu = g->get<bool>();
  if (auto m = (*store)->get("model.unloadTimeoutMinutes"); m && m->is_number_integer()) {
    const auto v = m->get<int64_t>();
    if (v >= 0 && v <= UINT32_MAX) s.unload_timeout_minutes = static_cast<uint32_t>(v);
  }
  return s;
}

// The phone's name supplies nothing but the extension of the saved file, and only as 1 to 8 ASCII
// letters or digits in lower case: "Talk.WAV" gives "wav", while "talk", ".wav" and "talk." give
// "m4a". is_recording_name relies on that form.
std::string recording_extension(const std::optional<std::string>& filename) {
  if (!filename) return "m4a";
  const std::string last = fs::path(*filename).filename().string();
  const auto dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return "m4a";
  std::string ext = last.substr(dot + 1);
  if (ext.empty() || ext.size() > 8) return "m4a";
  for (char& c : ext) {
    if (!is_ascii_alnum(c)) return "m4a";
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::optional<std::string> phone_recording_title(const std::optional<std::string>& filename) {
  if (!filename) return std::nullopt;
  std::string_view name = *filename;
  // Both separators count, since the name may come from a system that uses either.
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // Must come before the loop: the GLib functions that step through the characters expect valid
  // UTF-8.
  if (!g_utf8_validate_len(name.data(), static_cast<gssize>(name.size()), nullptr)) return std::nullopt;
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    const std::string_view ext = name.substr(dot + 1);
    // Only what looks like an extension is cut. "Talk.m4a" becomes "Talk", but "Vol. two" stays
    // whole because of the space after its dot.
    if (!ext.empty() && ext.size() <= 8 && std::ranges::all_of(ext, is_ascii_alnum)) name = name.substr(0, dot);
  }
  std::string out;
  std::size_t chars = 0;
  bool gap = false;
  for (const char* p = name.data(); p < name.data() + name.size(); p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    // Bidi overrides and zero-width marks would reorder or hide what the list shows.
    if (g_unichar_type(c) == G_UNICODE_FORMAT) continue;
    if (g_unichar_isspace(c) || g_unichar_iscntrl(c)) {
      // A run of blanks or control characters is only remembered here and becomes one space when a
      // visible character follows, so the title neither begins nor ends with a space.
      gap = true;
      continue;
    }
    // A leading dot would hide the project's folder.
    if (out.empty() && c == '.') continue;
    const bool space = gap && !out.empty();
    // The pending space and the character are counted together. At 119 characters a plain
    // character still fits, but with a gap it would make 121, so the loop ends without leaving a
    // trailing space.
    if (chars + (space ? 2 : 1) > kTitleMaxChars) break;
    if (space) {
      out += ' ';
      ++chars;
    }
    gap = false;
    out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    ++chars;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string recording_name(const std::string& stamp, unsigned attempt, const std::string& extension) {
  return attempt == 0 ? fmt::format("phone-{}.{}", stamp, extension)
                      : fmt::format("phone-{}-{}.{}", stamp, attempt, extension);
}

// Accepts the names that recording_name builds with an extension from recording_extension. Only
// the shape is checked, so a month of 99 passes.
bool is_recording_name(std::string_view name) {
  // "phone-" YYYY-MM-DD-HH-MM-SS, then "-n" when the second was taken, then "." and 1 to 8 of [a-z0-9].
  constexpr std::string_view kPrefix = "phone-", kStamp = "dddd-dd-dd-dd-dd-dd";
  // The prefix has 6 characters, the stamp 19, and the shortest ending is a dot and one character.
  // With at least 27 characters, the indexing and front() below stay inside the name.
  if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + kStamp.size() + 2) return false;
  name.remove_prefix(kPrefix.size());
  for (size_t i = 0; i < kStamp.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (kStamp[i] == 'd' ? !digit : name[i] != '-') return false;
  }
  name.remove_prefix(kStamp.size());
  if (name.front() == '-') {
    name.remove_prefix(1);
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0) return false;
    name.remove_prefix(digits);
  }
  if (name.empty() || name.front() != '.') return false;
  name.remove_prefix(1);
  if (name.empty() || name.size() > 8) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// The result goes into an analytics event, so the folder is dropped and a file name that is long
// or has characters outside the plain set is reported as "custom". A path that ends in a slash has
// no file name and is "custom" too.
std::string analytics_model_name(const std::string& model_path) {
  const std::string name = fs::path(model_path).filename().string();
  if (name.empty() || name.size() > 64) return "custom";
  for (char c : name)
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return "custom";
  return name;
}

// Lower bounds are inclusive: exactly 1048576 bytes is "1-10MB" and exactly 52428800 is ">50MB".
// No value means that the upload did not complete.
std::string audio_size_bucket(std::optional<uint64_t> bytes) {
  if (!bytes) return "unknown";
  if (*bytes < 1048576) return "<1MB";
  if (*bytes < 10485760) return "1-10MB";
  if (*bytes < 52428800) return "10-50MB";
  return ">50MB";
}

HandoffResult<std::optional<std::string>> find_vad_model(bool requires_vad, const fs::path& models_folder) {
  if (!requires_vad) return std::optional<std::string>{};
  const fs::path path = models_folder / kVadModelFile;
  std::error_code ec;
  // An empty file counts as missing. file_size returns the largest value on an error, which would
  // pass the comparison, so `ec` is tested last.
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec) return std::optional(path.string());
  return handoff_fail("invalid_request",
                      "The selected model requires Silero VAD. Select the model again in Dividavido Zavozaduzo's "
                      "model settings to download it.");
}

// Each early return is the request's answer, and `stats` keeps what was reached by then. Once the
// upload is complete, later failures leave the recording on disk; only a "busy" result makes the
// caller remove it.
HandoffResult<> receive_and_zavozaduzo(const HandoffHandler& handler, RequestStream& stream,
                                       const HandoffHeader& header, HandoffZavozaduzoStats& stats) {
  shell::App& app = *handler.app;
  if (auto r = send(stream, phone_event::Accepted{}); !r) return r;
  emit_state(handler, stream, "receiving");

  auto reserved = reserve_recording(staging_folder(), recording_extension(header.filename));
  if (!reserved) return handoff_fail("internal_error", "failed to pick a save path: " + reserved.error().chain(": "));
  const fs::path path = reserved->path;
  int fd = reserved->fd;
  // Closes the descriptor if it is still open, then removes the file; setting fd to -1 prevents a
  // second close.
  auto drop_file = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::error_code ec;
    fs::remove(path, ec);
  };

  std::vector<std::uint8_t> piece(kAudioPiece);
  uint64_t total = 0;
  for (;;) {
    auto n = stream.read(piece);
    if (!n) {
      ::close(fd);
      return handoff_fail("invalid_request", "failed to read audio: " + n.error());
    }
    if (*n == 0) break;
    total += *n;
    // Checked before the write, so the piece that crosses the limit never reaches the disk.
    // Exactly 536870912 bytes pass; one more fails, and the shift by 20 turns the limit into 512
    // for the message.
    if (total > kMaxAudioBytes) {
      drop_file();
      return handoff_fail("payload_too_large", fmt::format("Audio exceeds the {} MiB limit", kMaxAudioBytes >> 20));
    }
    if (auto w = write_all_fd(fd, piece.data(), *n); !w) {
      ::close(fd);
      return handoff_fail("internal_error", "failed to write recording: " + w.error().message());
    }
  }
  // close can report a write error that was held back, so its result decides whether the recording
  // counts as saved. The exchange comes first so that drop_file below does not close the
  // descriptor again.
  if (::close(std::exchange(fd, -1)) != 0)
    return handoff_fail("internal_error", "failed to flush recording: " + errno_error().message());
  if (total == 0) {
    drop_file();
    return handoff_fail("invalid_request", "No audio received");
  }
  stats.audio_bytes = total;
  const std::string saved_path = path.string();
  stats.saved_path = saved_path;
  DZ_INFO(kTranscribeTarget, "handoff saved phone recording to {}", saved_path);

  const HandoffModelSettings settings = read_handoff_model_settings(app);
  if (!settings.model_path)
    return handoff_fail("no_model", "No model is selected in Dividavido Zavozaduzo on the desktop");
  const std::string& model_path = *settings.model_path;
  if (auto r = send(stream, phone_event::Status{"loading_model"}); !r) return r;
  emit_state(handler, stream, "loading_model");
  DZ_DEBUG(kTranscribeTarget, "handoff loading model {}", model_path);
  stats.model_name = analytics_model_name(model_path);

  auto server_state = server::server_state(app);
  if (!server_state) return std::unexpected(internal_error_from(server_state.error()));
  std::shared_ptr<server::ServerState> state = *server_state;

  // In the application's order behind the desktop and the phones that came first: the server
  // transcribes one at a time and refuses loads meanwhile.
  auto turn = server::take_turn(*state, [&stream] { return stream.revoked(); });
  if (!turn) {
    if (stream.revoked()) return handoff_fail("unauthorized", kRevokedMessage);
    return handoff_fail("busy", server::turn_wait_message(state->options().turn_wait));
  }

  const server::LoadRequest request{*settings.model_path, settings.gpu_device, settings.unload_timeout_minutes,
                                    settings.no_gpu};
  bool in_place = false;
  {
    auto guard = state->lock();
    // The lock covers only this comparison and is released before the load, which can take long. A
    // model already loaded with the same request skips the load.
    in_place = server::model_in_place(guard, request, server::read_cpu_variant(app));
  }
  if (!in_place) {
    struct Loaded {
      Result<std::string> result;
      bool busy = false;
    };
    const server::TurnQueue::Turn* held = &*turn;
    // The load blocks on the server; a revocation answers at once and leaves it to finish alone.
    auto loaded = stream.run_blocking<Loaded>(app, [&app, state, request, held] {
      Loaded out{fail("not loaded"), false};
      out.result = server::ensure_server_and_load_model(app, *state, request, &out.busy, held);
      return out;
    });
    if (!loaded) return not_run(stream);
    // There are three ways to fail: no answer at all was handled above, `busy` marks a server that
    // was occupied, and the rest is a real load error.
    if (!loaded->result) {
      if (loaded->busy) return handoff_fail("busy", loaded->result.error().message());
      return handoff_fail("model_load_failed", loaded->result.error().chain(": "));
    }
  }

  if (auto r = send(stream, phone_event::Status{"transcribing"}); !r) return r;
  emit_state(handler, stream, "transcribing");

  auto target = server::stream_target(*state);
  if (!target) return handoff_fail("no_model", "Please load model first");
  // The target and the model path are captured by copy, because after a revocation the call may
  // still be running when this function has returned.
  auto metadata = stream.run_blocking<Result<server::ModelMetadata>>(app, [target = *target, model_path] {
    return server::request_model_metadata(target.base_url, *target.client, model_path);
  });
  if (!metadata) return not_run(stream);
  if (!*metadata) return handoff_fail("model_metadata_failed", metadata->error().chain(": "));

  auto models = resolve_models_folder(app);
  if (!models) return handoff_fail("invalid_request", models.error().chain(": "));
  // Whether the model needs VAD is known only from its metadata, hence this check after the load
  // and before the run.
  auto vad = find_vad_model((*metadata)->capabilities.requires_vad, *models);
  if (!vad) return std::unexpected(vad.error());

  server::ZavozaduzoOptions options;
  options.path = saved_path;
  options.lang = header.lang;
  options.translate = header.translate;
  options.vad_model = *vad;

  // Starts after the upload, the turn and the load, so the seconds sent to the phone cover the
  // transcription alone.
  const auto started = std::chrono::steady_clock::now();
  PhoneConsumer consumer(stream);
  server::StreamRun run;
  run.interrupted = [&stream] { return stream.revoked(); };
  run.with_causes = true;
  run.log_target = kTranscribeTarget;
  run.stream_error_prefix = "handoff server stream error: ";
  auto end = server::run_transcription_stream(*state, *target, options, run, consumer);
  // Asked before the run's own result: a revocation also interrupts the run and makes sends fail,
  // and the phone should be told "unauthorized" instead of a side effect.
  if (stream.revoked()) return handoff_fail("unauthorized", kRevokedMessage);
  if (!end) return handoff_fail(end.error().code, end.error().message);
  if (*end == server::StreamEnd::Stopped) return std::unexpected(*consumer.failure);
  std::vector<server::TranscriptSegment> segments = std::move(consumer.segments);
  const std::string final_text = std::move(*consumer.final_text);
  // Whole seconds, rounded down: 59.9 becomes 59.
  const auto seconds = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
  stats.zavozaduzo_seconds = seconds;
  stats.done = HandoffActivity{.state = "done",
                               .message = std::nullopt,
                               .saved_path = saved_path,
                               .name = phone_recording_title(header.filename).value_or(kDefaultTitle),
                               .segments = std::move(segments),
                               .language = header.lang,
                               .model_path = model_path};
  // The desktop's "done" activity follows only when this last line could be sent; a failed send
  // returns its error instead.
  if (auto r = send(stream, phone_event::Done{final_text, seconds, saved_path}); !r) return r;
  if (!stream.revoked()) log_error(emit_handoff_activity(app, *stats.done));
  return {};
}

HandoffResult<> transcribe_for_phone(const HandoffHandler& handler, RequestStream& stream,
                                     const HandoffHeader& header) {
  const auto began = std::chrono::steady_clock::now();
  HandoffZavozaduzoStats stats;
  auto result = receive_and_zavozaduzo(handler, stream, header, stats);
  // A recording the desktop had no time for is the phone's to send again; ours would only linger.
  if (!result && result.error().code == "busy" && stats.saved_path) {
    std::error_code ec;
    fs::remove(*stats.saved_path, ec);
  }
  // A revoked phone's request is not reported to analytics.
  if (stream.revoked()) return result;
  // The event carries a size bucket, durations, flags and codes, not the recording's name or text.
  // `duration_sec` spans the whole request, the upload and the waiting included.
  nlohmann::json props{
      {"success", result.has_value()},
      {"audio_size_bucket", audio_size_bucket(stats.audio_bytes)},
      {"duration_sec",
       std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()},
      {"auto_detect", !header.lang.has_value()},
      {"translate", header.translate.value_or(false)}};
  // These keys appear only when the request got that far, so a missing key means that its step was
  // not reached.
  if (stats.zavozaduzo_seconds) props["zavozaduzo_duration_sec"] = *stats.zavozaduzo_seconds;
  if (stats.model_name) props["model_name"] = *stats.model_name;
  if (!result) props["error_code"] = result.error().code;
  track_event(*handler.app, "handoff_zavozaduzo", std::move(props));
  return result;
}

}  // namespace dz::handoff
