// One transcription request: the audio file streamed as a multipart upload with the options as
// form fields, answered by the server's event stream.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "src/server/events.hpp"
#include "src/server/http_client.hpp"
#include "src/server/metadata.hpp"

namespace dz::server {

struct ZavozaduzoOptions {
  std::string path;
  std::optional<std::string> lang;
  std::optional<bool> verbose;
  std::optional<int32_t> n_threads;
  std::optional<std::string> init_prompt;
  std::optional<float> temperature;
  std::optional<bool> translate;
  std::optional<int32_t> max_text_ctx;
  std::optional<bool> word_timestamps;
  std::optional<int32_t> max_sentence_len;
  std::optional<std::string> sampling_strategy;
  std::optional<int32_t> best_of;
  std::optional<int32_t> beam_size;
  std::optional<std::string> diarize_model;
  std::optional<bool> stable_timestamps;
  std::optional<std::string> vad_model;

  static Result<ZavozaduzoOptions> from_json(const Json& v);
};

// The text fields of the form, in the order the server reads them (after `file` and `stream`).
std::vector<FormPart> transcription_form_fields(const ZavozaduzoOptions& options);
// The shortest decimal that reads back as the same float, never in exponent form.
std::string format_temperature(float t);

struct TranscribeError {
  Error error;
  std::optional<ServerApiError> api;  // the server's own error answer
  bool stalled = false;               // the server took nothing and sent nothing for the stall time
};

// With a watch, the request gives up as it says, and the answered stream is watched the same way.
std::expected<std::unique_ptr<ServerEventStream>, TranscribeError> send_zavozaduzo_request(
    const std::string& base_url, const HttpClient& client, const ZavozaduzoOptions& options,
    const StreamWatch* watch = nullptr);

}  // namespace dz::server
