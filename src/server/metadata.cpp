/*
 * Turns the server's JSON about a model, and its error answers, into structs, and writes the
 * model's part back to JSON. request_model_metadata posts a model path, parses the body strictly
 * and hands it to parse_model_metadata, which passes the nested object to
 * parse_model_capabilities. Error answers go the same way from parse_server_error_response to
 * parse_server_error_body. The first field that fails ends the parse, and its error is built with
 * the field's key.
 */
#include "src/server/metadata.hpp"

#include <fmt/format.h>

#include "src/server/process.hpp"

namespace dz::server {
namespace {

// Declares `var` in the caller's scope, so it cannot be wrapped in a do/while block and must stand
// inside braces, not as the lone body of an `if`. On failure it returns from the enclosing
// function, which must therefore return a Result. It also declares `var_r`: `engine` brings
// `engine_r` with it.
#define DZ_TRY_FIELD(var, expr, key)                                             \
  auto var##_r = (expr);                                                         \
  if (!var##_r) return std::unexpected(json::field_error(key, var##_r.error())); \
  auto var = std::move(*var##_r)

Result<bool> required_bool(json::RecordReader& rec, const char* key) {
  auto v = rec.required(key);
  if (!v) return std::unexpected(v.error());
  auto b = json::json_bool(**v);
  if (!b) return std::unexpected(json::field_error(key, b.error()));
  return *b;
}

Result<std::string> required_string(json::RecordReader& rec, const char* key) {
  auto v = rec.required(key);
  if (!v) return std::unexpected(v.error());
  auto s = json::json_string(**v);
  if (!s) return std::unexpected(json::field_error(key, s.error()));
  return *s;
}

}  // namespace

Result<ModelCapabilities> parse_model_capabilities(const Json& v) {
  // The 8 is the number of fields read below, as in the other `open` calls here; a new field needs
  // the count raised with it.
  auto rec = json::RecordReader::open(v, "struct ModelCapabilities", 8);
  if (!rec) return std::unexpected(rec.error());
  ModelCapabilities c;
  DZ_TRY_FIELD(engine, required_string(*rec, "engine"), "engine");
  DZ_TRY_FIELD(requires_vad, required_bool(*rec, "requires_vad"), "requires_vad");
  DZ_TRY_FIELD(langs_v, rec->required("languages"), "languages");
  // An empty array passes and gives no languages, while a single element that is not a string
  // fails the whole parse.
  if (!langs_v->is_array()) {
    return std::unexpected(json::field_error(
        "languages", Error(fmt::format("invalid type: {}, expected a sequence", json::describe_json(*langs_v)))));
  }
  for (const auto& l : *langs_v) {
    DZ_TRY_FIELD(lang, json::json_string(l), "languages");
    c.languages.push_back(std::move(lang));
  }
  DZ_TRY_FIELD(detect, required_bool(*rec, "language_detection"), "language_detection");
  DZ_TRY_FIELD(streaming, required_bool(*rec, "streaming"), "streaming");
  DZ_TRY_FIELD(translation, required_bool(*rec, "translation"), "translation");
  DZ_TRY_FIELD(timestamps, required_bool(*rec, "timestamps"), "timestamps");
  DZ_TRY_FIELD(prompts, required_bool(*rec, "text_prompts"), "text_prompts");
  // The single values are stored once all of them have parsed; an earlier return drops `c` with
  // whatever languages it had gathered.
  c.engine = std::move(engine);
  c.requires_vad = requires_vad;
  c.language_detection = detect;
  c.streaming = streaming;
  c.translation = translation;
  c.timestamps = timestamps;
  c.text_prompts = prompts;
  return c;
}

Result<ModelMetadata> parse_model_metadata(const Json& v) {
  auto rec = json::RecordReader::open(v, "struct ModelMetadata", 2);
  if (!rec) return std::unexpected(rec.error());
  ModelMetadata m;
  DZ_TRY_FIELD(format, required_string(*rec, "format"), "format");
  DZ_TRY_FIELD(caps_v, rec->required("capabilities"), "capabilities");
  DZ_TRY_FIELD(caps, parse_model_capabilities(*caps_v), "capabilities");
  m.format = std::move(format);
  m.capabilities = std::move(caps);
  return m;
}

// Replaces a "languages" entry that is already there. An empty list is written as [], not null,
// which parse_model_capabilities accepts as an array.
void write_languages_field(Json& object, const std::vector<std::string>& languages) {
  object["languages"] = Json(languages);
}

// Uses the same keys that parse_model_metadata reads, so the two must change together.
Json write_model_metadata(const ModelMetadata& m) {
  Json caps = Json::object();
  caps["engine"] = m.capabilities.engine;
  caps["requires_vad"] = m.capabilities.requires_vad;
  write_languages_field(caps, m.capabilities.languages);
  caps["language_detection"] = m.capabilities.language_detection;
  caps["streaming"] = m.capabilities.streaming;
  caps["translation"] = m.capabilities.translation;
  caps["timestamps"] = m.capabilities.timestamps;
  caps["text_prompts"] = m.capabilities.text_prompts;
  return Json{{"format", m.format}, {"capabilities", std::move(caps)}};
}

Result<ServerErrorBody> parse_server_error_body(const Json& v) {
  auto rec = json::RecordReader::open(v, "struct ServerErrorBody", 2);
  if (!rec) return std::unexpected(rec.error());
  ServerErrorBody b;
  DZ_TRY_FIELD(message, required_string(*rec, "message"), "message");
  b.message = std::move(message);
  // A missing "code" is no error: `code` stays empty, which lets a caller tell it from an empty
  // string sent by the server.
  if (const Json* c = rec->optional("code")) {
    DZ_TRY_FIELD(code, json::json_string(*c), "code");
    b.code = std::move(code);
  }
  return b;
}

Result<ServerErrorBody> parse_server_error_response(std::string_view body) {
  auto v = json::parse_strict(body);
  if (!v) return std::unexpected(v.error());
  auto rec = json::RecordReader::open(*v, "struct ServerErrorResponse", 1);
  if (!rec) return std::unexpected(rec.error());
  DZ_TRY_FIELD(err_v, rec->required("error"), "error");
  return parse_server_error_body(*err_v);
}

// Three kinds of failure come back as one error: no answer, an answer that does not parse, and a
// status outside 200 to 299. The last carries the raw body, not a parsed ServerErrorBody.
Result<ModelMetadata> request_model_metadata(const std::string& base_url, const HttpClient& client,
                                             const std::string& model_path) {
  auto resp = client.post_json(base_url + "/v1/models/metadata", Json{{"path", model_path}});
  if (!resp) return fail("failed to request model metadata", resp.error().error);
  if (resp->status >= 200 && resp->status <= 299) {
    auto v = json::parse_strict(resp->body);
    if (!v) return fail("failed to parse model metadata", v.error());
    auto m = parse_model_metadata(*v);
    if (!m) return fail("failed to parse model metadata", m.error());
    return m;
  }
  return fail(fmt::format("{} model metadata failed: {}", kServerName, resp->body));
}

}  // namespace dz::server
