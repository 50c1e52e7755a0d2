/*
 * Turns a JSON record into typed options, the options into form fields, and those fields with an
 * audio file into one streamed multipart POST. from_json checks types only; values that count as
 * unset are dropped later, in transcription_form_fields. send_zavozaduzo_request opens the file
 * and ends in either an event stream or a TranscribeError. The file descriptor is the resource to
 * follow: on a 2xx answer it passes to OwnedStream, on the other paths the send function closes it
 * itself. A failed connection or send gets one second attempt.
 */
#include "src/server/transcription_request.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "platform/log.hpp"
#include "platform/text/utf8.hpp"
#include "src/server/process.hpp"

namespace dz::server {
namespace {

constexpr const char* kTranscriptionRequestTarget = "dividavido_zavozaduzo::server::client";

// A null from optional() leaves `out` as it was and is no error. A failed conversion comes back
// tied to its key. The cast bridges the converter's type and the field's, such as int64_t from i32
// into an int32_t field.
template <class T, class Fn>
Result<> read_opt(json::RecordReader& rec, const char* key, std::optional<T>& out, Fn convert) {
  const Json* v = rec.optional(key);
  if (v == nullptr) return {};
  auto r = convert(*v);
  if (!r) return std::unexpected(json::field_error(key, r.error()));
  out = static_cast<T>(*r);
  return {};
}

// The int32_t limits are passed on so that the narrowing cast in read_opt cannot change the value.
Result<int64_t> i32(const Json& v) {
  return json::json_integer(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), "i32");
}

// Owns the audio file while its bytes stream into the request, and the response after it.
class OwnedStream final : public ByteSource {
 public:
  // Takes over the descriptor: once this object exists, the caller must not close `fd` itself.
  OwnedStream(int fd, std::unique_ptr<StreamingResponse> resp) : fd_(fd), resp_(std::move(resp)) {}
  ~OwnedStream() override { ::close(fd_); }
  Result<std::optional<std::string>> read_chunk() override { return resp_->read_chunk(); }
  Result<std::optional<std::string>> read_chunk_within(std::chrono::milliseconds wait) override {
    return resp_->read_chunk_within(wait);
  }

 private:
  int fd_;
  std::unique_ptr<StreamingResponse> resp_;
};

}  // namespace

// Only `path` is required, and the first bad field ends the reading, so an error tells of one key.
// Ranges that make no sense are let through here: an n_threads of -1 is accepted and then left out
// of the form.
Result<ZavozaduzoOptions> ZavozaduzoOptions::from_json(const Json& v) {
  auto rec = json::RecordReader::open(v, "struct ZavozaduzoOptions", 16);
  if (!rec) return std::unexpected(rec.error());
  ZavozaduzoOptions o;
  auto path = rec->required("path");
  if (!path) return std::unexpected(path.error());
  auto path_s = json::json_string(**path);
  if (!path_s) return std::unexpected(json::field_error("path", path_s.error()));
  o.path = std::move(*path_s);
  Result<> r;
  if (!(r = read_opt(*rec, "lang", o.lang, json::json_string))) return std::unexpected(r.error());
  if (!(r = read_opt(*rec, "verbose", o.verbose, json::json_bool))) return std::unexpected(r.error());
  if (!(r = read_opt(*rec, "n_threads", o.n_threads, i32))) return std::unexpected(r.error());
  if (!(r = read_opt(*rec, "init_prompt", o.init_prompt, json::json_string))) return std::unexpected(r.error());
  if (!(r = read_opt(*rec, "temperature", o.temperature, json::json_number))) return std::unexpected(r.error());
  if (!(r = read_opt(*rec, "translate", o.translate, json::json_bool))) return std::unexpected(r.error());
  if (!(r = read_opt(*rec, "max_text_ctx", o.max_text_ctx, i32))) return std::unexpected(r.error());
  if (!(r = read_opt(*rec, "word_timestamps", o.word_timestamps, json::json_bool))) return std::unexpected(r.error());
  if (!(r = read_opt(*rec, "max_sentence_len", o.max_sentence_len, i32))) return std::unexpected(r.error());
  if (!(r = read_opt(*rec, "sampling_strategy", o.sampling_strategy, json::json_string)))
    return std::unexpected(r.error());
  if (!(r = read_opt(*rec, "best_of", o.best_of, i32))) return std::unexpected(r.error());
  if (!(r = read_opt(*rec, "beam_size", o.beam_size, i32))) return std::unexpected(r.error());
  if (!(r = read_opt(*rec, "diarize_model", o.diarize_model, json::json_string))) return std::unexpected(r.error());
  if (!(r = read_opt(*rec, "stable_timestamps", o.stable_timestamps, json::json_bool)))
    return std::unexpected(r.error());
  if (!(r = read_opt(*rec, "vad_model", o.vad_model, json::json_string))) return std::unexpected(r.error());
  return o;
}

// Tries 0, 1, 2 and more decimals until strtof gives the same float back. For 0.2f, "0" reads back
// as 0 and is passed over, then "0.2" matches; 1.0f already matches as "1".
std::string format_temperature(float t) {
  for (int precision = 0; precision < 60; ++precision) {
    std::string s = fmt::format("{:.{}f}", t, precision);
    if (std::strtof(s.c_str(), nullptr) == t) return s;
  }
  // Reached when no precision reads back as equal, as with NaN, which does not equal even itself.
  return fmt::format("{:f}", t);
}

// Unset, empty, false, zero and negative values produce no field at all. With n_threads 0,
// translate false and lang "en", the form gets just language=en.
std::vector<FormPart> transcription_form_fields(const ZavozaduzoOptions& o) {
  std::vector<FormPart> f;
  auto text = [&](const char* name, const std::optional<std::string>& v) {
    if (v && !v->empty()) f.push_back({name, *v});
  };
  auto positive = [&](const char* name, const std::optional<int32_t>& v) {
    if (v && *v > 0) f.push_back({name, std::to_string(*v)});
  };
  auto flag = [&](const char* name, const std::optional<bool>& v) {
    if (v && *v) f.push_back({name, "true"});
  };
  text("language", o.lang);
  flag("translate", o.translate);
  text("prompt", o.init_prompt);
  positive("n_threads", o.n_threads);
  positive("max_text_ctx", o.max_text_ctx);
  positive("best_of", o.best_of);
  positive("beam_size", o.beam_size);
  // The form's name differs from the option's here, as it does for `lang` and `init_prompt` above.
  positive("max_segment_len", o.max_sentence_len);
  if (o.temperature && *o.temperature > 0) f.push_back({"temperature", format_temperature(*o.temperature)});
  flag("word_timestamps", o.word_timestamps);
  // The option is spelled with a space, the form value with an underscore; a different strategy
  // sends no field.
  if (o.sampling_strategy && *o.sampling_strategy == "beam search") f.push_back({"sampling_strategy", "beam_search"});
  text("diarize_model", o.diarize_model);
  flag("stable_timestamps", o.stable_timestamps);
  text("vad_model", o.vad_model);
  return f;
}

std::expected<std::unique_ptr<ServerEventStream>, TranscribeError> send_zavozaduzo_request(
    const std::string& base_url, const HttpClient& client, const ZavozaduzoOptions& options, const StreamWatch* watch) {
  // Joined as it stands, so `base_url` must come without a trailing slash.
  const std::string url = base_url + "/v1/audio/transcriptions";
  std::vector<FormPart> fields{{"stream", "true"}};
  for (auto& p : transcription_form_fields(options)) fields.push_back(std::move(p));
  // Only the last part of the path is sent. A file name may hold bytes that are not UTF-8, so it
  // is repaired first.
  const std::string file_name = text::repair_utf8(fs::path(options.path).filename().string());

  for (int attempt = 1; attempt <= 2; ++attempt) {
    // The file is streamed, so every attempt starts again from an open file.
    const int fd = ::open(options.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(TranscribeError{Error("failed to open audio file", errno_error()), {}});
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Saved before close, which may overwrite errno.
      const Error e = errno_error();
      ::close(fd);
      return std::unexpected(TranscribeError{Error("failed to read file metadata", e), {}});
    }
    // The size comes from the open descriptor, not the path, so it belongs to the file being sent
    // even if the path is replaced meanwhile.
    MultipartUpload form{fd, static_cast<uint64_t>(st.st_size), file_name, fields};
    auto resp = client.post_multipart(url, form, watch);
    if (!resp) {
      ::close(fd);
      const SendError& err = resp.error();
      // The watch gave up, so there is no second attempt. Only a stall sets the last member, which
      // run_transcription_stream takes as the sign to kill a hung server; an interruption leaves
      // it false.
      if (err.kind == SendFailure::Interrupted || err.kind == SendFailure::Stalled) {
        return std::unexpected(TranscribeError{
            Error(fmt::format("failed to send transcribe request to server: {}", err.error.chain(": "))),
            {},
            err.kind == SendFailure::Stalled});
      }
      // Only failures to connect or send are tried again, and only once. On attempt 2 the same
      // failure falls through to the return below, as other kinds do on attempt 1.
      if (attempt == 1 && (err.kind == SendFailure::Connect || err.kind == SendFailure::Send)) {
        DZ_WARN(kTranscriptionRequestTarget, "retrying transcribe request after connection failure: {}",
                err.error.chain(": "));
        continue;
      }
      return std::unexpected(TranscribeError{
          Error(fmt::format("failed to send transcribe request to server: {}", err.error.chain(": "))), {}});
    }
    std::unique_ptr<StreamingResponse> response = std::move(*resp);
    if (response->status() >= 200 && response->status() <= 299) {
      // From here the descriptor lives as long as the stream's source, so this path has no close.
      auto stream = read_server_events(std::make_unique<OwnedStream>(fd, std::move(response)));
      if (watch) stream->watch(*watch);
      return stream;
    }
    // A body that cannot be read counts as empty, so the caller is told of the refused request
    // rather than of the failed read.
    const std::string body = response->read_all().value_or(std::string());
    // The response goes before the descriptor that its upload was given.
    response.reset();
    ::close(fd);
    // Filling `api` lets the caller tell "busy" from other refusals and wait for the slot. An
    // answer without a code becomes "internal_error"; a body that does not parse is quoted whole,
    // with `api` left empty.
    if (auto parsed = parse_server_error_response(body)) {
      ServerApiError api{parsed->code.value_or("internal_error"), parsed->message};
      return std::unexpected(TranscribeError{Error(api.text()), api});
    }
    return std::unexpected(TranscribeError{Error(fmt::format("{} transcribe failed: {}", kServerName, body)), {}});
  }
  // The second attempt returns on each of its paths, so this only completes the function for the
  // compiler.
  return std::unexpected(TranscribeError{Error("failed to send transcribe request to server"), {}});
}

}  // namespace dz::server
