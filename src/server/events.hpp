// The transcription server's event stream (one JSON object per line) and the segments the
// application keeps, with times in hundredths of a second.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/server/strict_json.hpp"

namespace dz::server {

struct ServerWord {
  double start = 0;
  double end = 0;
  std::string text;
};

namespace event {
struct Stage {
  std::string stage;
};
struct Progress {
  int32_t progress = 0;
};
struct Segment {
  double start = 0;
  double end = 0;
  std::string text;
  std::optional<int32_t> speaker;
  std::optional<std::vector<ServerWord>> words;
};
struct Result {
  std::string text;
};
struct Error {
  std::optional<std::string> code;
  std::string message;
};
}  // namespace event

using ServerEvent = std::variant<event::Stage, event::Progress, event::Segment, event::Result, event::Error>;

// One line, by the strict rules: a known `type`, no repeated key, integers where integers belong.
dz::Result<ServerEvent> parse_server_event(std::string_view line);

struct TranscriptWord {
  int64_t start = 0;
  int64_t stop = 0;
  std::string text;
};

struct TranscriptSegment {
  int64_t start = 0;
  int64_t stop = 0;
  std::string text;
  std::optional<int32_t> speaker;
  std::optional<std::vector<TranscriptWord>> words;  // never an empty list
};

// Seconds to hundredths: rounded half away from zero, saturated to the int64 range, NaN as 0.
int64_t seconds_to_hundredths(double seconds);
TranscriptSegment to_transcript_segment(event::Segment segment);
Json write_transcript_segment(const TranscriptSegment& segment);
// `speaker`: the integer, or null when there is none.
void write_speaker_field(Json& object, const std::optional<int32_t>& speaker);

// Where the bytes of a response body come from: a chunk, none at the end, or the transfer's error.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual dz::Result<std::optional<std::string>> read_chunk() = 0;
};

inline constexpr size_t kMaxEventLine = 64u * 1024 * 1024;

// `read_server_events`: yields events or one error, then ends. Holds only the current line.
class ServerEventStream {
 public:
  explicit ServerEventStream(std::unique_ptr<ByteSource> body, size_t max_line = kMaxEventLine)
      : body_(std::move(body)), max_line_(max_line) {}
  // The next item; none once the stream has ended.
  std::optional<dz::Result<ServerEvent>> next();

 private:
  std::optional<dz::Result<ServerEvent>> item_from_line(std::string line);
  std::unique_ptr<ByteSource> body_;
  size_t max_line_;
  std::string line_;     // bytes of the incomplete line
  std::string pending_;  // bytes received but not split yet
  size_t pending_pos_ = 0;
  bool eof_ = false;
  bool done_ = false;
};

std::unique_ptr<ServerEventStream> read_server_events(std::unique_ptr<ByteSource> body);

}  // namespace dz::server
