// What the server says a model is and can do, and the server's structured error answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json/strict_json.hpp"
#include "src/server/http_client.hpp"

namespace dz::server {

using Json = nlohmann::json;

struct ModelCapabilities {
  std::string engine;
  bool requires_vad = false;
  std::vector<std::string> languages;
  bool language_detection = false;
  bool streaming = false;
  bool translation = false;
  bool timestamps = false;
  bool text_prompts = false;
};

struct ModelMetadata {
  std::string format;
  ModelCapabilities capabilities;
};

Result<ModelCapabilities> parse_model_capabilities(const Json& v);
Result<ModelMetadata> parse_model_metadata(const Json& v);
Json write_model_metadata(const ModelMetadata& m);
void write_languages_field(Json& object, const std::vector<std::string>& languages);

struct ServerErrorBody {
  std::string message;
  std::optional<std::string> code;
};
Result<ServerErrorBody> parse_server_error_body(const Json& v);
// {"error": ServerErrorBody}, or the one-element array form.
Result<ServerErrorBody> parse_server_error_response(std::string_view body);

// The server's own error answer, kept apart from transport errors so callers can pass its code on.
struct ServerApiError {
  std::string code;  // "internal_error" when the server gave none
  std::string message;
  std::string text() const { return "[" + code + "] " + message; }
};

Result<ModelMetadata> request_model_metadata(const std::string& base_url, const HttpClient& client,
                                             const std::string& model_path);

}  // namespace dz::server
