// The HTTP client of one transcription server (libcurl): JSON posts answered whole, and a multipart
// upload whose answer is read as a stream while the server works.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/strict_json.hpp"
#include "src/server/events.hpp"

namespace dz::server {

using Json = nlohmann::json;

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Why a request got no answer; a connection or sending failure may be retried. `Interrupted`: the
// watch asked to stop; `Stalled`: nothing went out or came in for the watch's stall time.
enum class SendFailure { Connect, Send, Other, Interrupted, Stalled };

struct SendError {
  SendFailure kind = SendFailure::Other;
  Error error;
};

struct FormPart {
  std::string name;
  std::string value;
};

// The file part is streamed from an open descriptor with its size known up front.
struct MultipartUpload {
  int fd = -1;  // owned by the caller until the request ends
  uint64_t size = 0;
  std::string file_name;
  std::vector<FormPart> fields;  // after the file part, in this order
};

// A response whose body is still arriving.
class StreamingResponse : public ByteSource {
 public:
  virtual long status() const = 0;
  // The rest of the body as text; a read failure gives what was read (callers use the empty text).
  virtual std::optional<std::string> read_all() = 0;
};

class HttpClient {
 public:
  // No proxy at all, 10 s to connect, TCP keep-alive 15 s, idle connections closed after 15 s, no
  // overall time limit (a transcription answer streams for as long as the work runs).
  // Once `aborted` is set, requests in flight end within a second and new ones fail at once.
  static Result<std::shared_ptr<HttpClient>> create(std::shared_ptr<std::atomic<bool>> aborted = nullptr);
  bool aborted() const { return aborted_ && aborted_->load(); }

  std::expected<HttpResponse, SendError> post_json(const std::string& url, const Json& body) const;
  // A GET answered whole, given up after `timeout`.
  std::expected<HttpResponse, SendError> get(const std::string& url, std::chrono::milliseconds timeout) const;
  // With a watch, the wait for the answer's headers ends early as the watch says (the body is
  // watched by its reader).
  std::expected<std::unique_ptr<StreamingResponse>, SendError> post_multipart(const std::string& url,
                                                                              const MultipartUpload& form,
                                                                              const StreamWatch* watch = nullptr) const;

 private:
  HttpClient() = default;
  std::shared_ptr<std::atomic<bool>> aborted_;
};

}  // namespace dz::server
