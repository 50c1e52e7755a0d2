/*
 * Builds the API description twice, as Markdown and as an HTML page, from the two constant tables
 * below. Both functions loop over the same tables and put the caller's base URL into the text, so
 * an entry added to a table shows up in both documents. The event format, error codes and curl
 * example are written in the Markdown only; the page links to it. No state is kept, and each call
 * builds its string anew.
 */
#include "docs.hpp"

#include <fmt/format.h>

#include "build_identity.hpp"

namespace zrd {
namespace {

// One table of the API, written into both documents.
struct Route {
  const char* method;
  const char* path;
  const char* what;
};

// Text only: an entry here describes a route and does not create one. The entries are passed to
// fmt as arguments, not as format strings, so their braces are written singly and come out as they
// stand.
constexpr Route routes[] = {
    {"GET", "/health",
     "liveness and the loaded model: {\"status\":\"ok\",\"model\":PATH|null,\"loaded\":BOOL,\"busy\":BOOL}"},
    {"POST", "/v1/models/load",
     "JSON {\"path\": MODEL, \"gpu_device\"?: INT, \"no_gpu\"?: true}; one model is loaded at a time"},
    {"POST", "/v1/models/metadata", "JSON {\"path\": MODEL}; answers {\"format\", \"capabilities\"} without loading"},
    {"POST", "/v1/audio/transcriptions",
     "multipart form: file (any audio or video), stream=true for NDJSON events, options below"},
    {"GET", "/skill", "this description as Markdown"},
    {"GET", "/docs", "this description as a web page"},
};

// Pairs of field name and description, in the order both documents show them. The descriptions are
// plain text: docs_html escapes them, and the Markdown takes them unchanged, so a line break in
// one would split its list item.
constexpr const char* fields[][2] = {
    {"file", "the media file (required); 16 kHz mono WAV is read directly, anything else through ffmpeg"},
    {"stream", "\"true\": answer newline-delimited JSON events as they happen; otherwise one JSON object at the end"},
    {"language", "a language code such as en, de or auto (default: detect; English-only models always use en)"},
    {"translate", "\"true\": translate into English"},
    {"prompt", "initial text prompt"},
    {"n_threads", "CPU threads"},
    {"max_text_ctx", "maximum text context tokens"},
    {"best_of", "candidates for greedy sampling"},
    {"beam_size", "beam width (implies beam search)"},
    {"sampling_strategy", "\"beam_search\" for beam search"},
    {"max_segment_len", "maximum segment length in characters, split at word boundaries"},
    {"temperature", "sampling temperature"},
    {"temperature_inc", "temperature step of the fall-back (0 turns the fall-back off)"},
    {"max_tokens", "maximum tokens per segment"},
    {"word_timestamps", "\"true\": segments carry words with their times"},
    {"stable_timestamps", "\"true\": segment and word times are snapped to audible speech"},
    {"vad_model", "path of a Silero VAD ggml model: transcribe only the speech"},
    {"diarize_model", "path of a speaker model file: segments carry a speaker number"},
};

}  // namespace

// base_url should have no slash at the end, since the example commands append paths that begin
// with one.
std::string skill_markdown(const std::string& base_url) {
  std::string out = fmt::format(
      "# {} local transcription API\n\n"
      "The transcription server listens on `{}` (loopback only). Requests from web pages of other "
      "origins are refused.\n\n## Routes\n\n",
      dz::identity::kProductName, base_url);
  // Nothing is escaped here; a backtick in a method or path would end the code span early.
  for (const auto& r : routes) out += fmt::format("- `{} {}`: {}\n", r.method, r.path, r.what);
  out += "\n## Transcription form fields\n\n";
  for (const auto& f : fields) out += fmt::format("- `{}`: {}\n", f[0], f[1]);
  // This text is itself a format string, so literal braces are doubled: {{"type" comes out as
  // {"type". The single argument fills both commands through the index {0}; fmt does not allow
  // plain {} beside indexed fields in one string.
  out += fmt::format(
      "\n## Events (stream=true)\n\n"
      "One JSON object per line, tagged by `type`:\n\n"
      "- `{{\"type\":\"stage\",\"stage\":\"preparing\"}}` (decoding the audio, loading the model), then "
      "`transcribing`\n"
      "- `{{\"type\":\"progress\",\"progress\":42}}` (percent)\n"
      "- `{{\"type\":\"segment\",\"start\":0.0,\"end\":2.4,\"text\":\"...\",\"words\":[...],\"speaker\":0}}` "
      "(seconds; `words` with word_timestamps, `speaker` with diarize_model)\n"
      "- `{{\"type\":\"result\",\"text\":\"...\",\"language\":\"en\"}}` at the end\n"
      "- `{{\"type\":\"error\",\"code\":\"busy\",\"message\":\"...\"}}` on failure\n\n"
      "Blank lines may appear between events; skip them.\n\n"
      "Error answers are `{{\"error\":{{\"code\":CODE,\"message\":TEXT}}}}` with codes such as "
      "`invalid_request`, `invalid_audio`, `invalid_model`, `busy` (one transcription at a time) and "
      "`no_model`.\n\n"
      "## Example\n\n"
      "~~~sh\n"
      "curl -s {0}/v1/models/load -H 'Content-Type: application/json' -d '{{\"path\":\"/path/to/ggml-base.bin\"}}'\n"
      "curl -sN {0}/v1/audio/transcriptions -F file=@meeting.mp3 -F stream=true\n"
      "~~~\n",
      base_url);
  return out;
}

std::string docs_html(const std::string& base_url) {
  // Works one character at a time, so the & of an entity just written is not escaped again: "true"
  // in quotes becomes &quot;true&quot;. Other bytes pass through, which leaves UTF-8 intact for
  // the charset the page declares. Single quotes pass too, so the result suits element text and
  // double-quoted attributes, not single-quoted ones.
  auto esc = [](std::string_view s) {
    std::string o;
    for (char c : s) {
      switch (c) {
        case '<':
          o += "&lt;";
          break;
        case '>':
          o += "&gt;";
          break;
        case '&':
          o += "&amp;";
          break;
        case '"':
          o += "&quot;";
          break;
        default:
          o += c;
      }
    }
    return o;
  };
  std::string rows;
  // Only the description is escaped. Method and path go in as they are, so a new entry with <, >
  // or & in those columns would need esc as well.
  for (const auto& r : routes)
    rows += fmt::format("<tr><td><code>{}</code></td><td><code>{}</code></td><td>{}</td></tr>\n", r.method, r.path,
                        esc(r.what));
  std::string field_rows;
  // The field name is likewise inserted raw; the descriptions need esc for the quotes in values
  // such as "true".
  for (const auto& f : fields)
    field_rows += fmt::format("<tr><td><code>{}</code></td><td>{}</td></tr>\n", f[0], esc(f[1]));
  // The style rules double their braces for fmt, so td{{...}} reaches the browser as td{...}. The
  // arguments fill the placeholders by position: product name, base URL, route rows, field rows.
  // The two row strings already hold markup and must not go through esc, which would show their
  // tags as text.
  return fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Transcription API</title>\n"
      "<style>body{{font-family:sans-serif;max-width:60em;margin:2em auto;padding:0 1em}}"
      "td{{padding:.3em .6em;vertical-align:top;border-bottom:1px solid #ddd}}</style></head><body>\n"
      "<h1>{} local transcription API</h1>\n<p>Base URL: <code>{}</code></p>\n"
      "<h2>Routes</h2><table>{}</table>\n<h2>Transcription form fields</h2><table>{}</table>\n"
      "<h2>Markdown</h2><p>The same description for agents: <a href=\"/skill\">/skill</a>.</p>\n"
      "</body></html>\n",
      esc(dz::identity::kProductName), esc(base_url), rows, field_rows);
}

}  // namespace zrd
