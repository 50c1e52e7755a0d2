// The transcription server's event stream (one JSON object per line) and the segments the
// application keeps, with times in hundredths of a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/strict_json.hpp"

namespace dz::server {

using Json = nlohmann::json;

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
  // As `read_chunk`, but gives up after `wait` with an empty chunk when nothing has arrived.
  virtual dz::Result<std::optional<std::string>> read_chunk_within(std::chrono::milliseconds wait) {
    (void)wait;
    return read_chunk();
  }
};

// What the reader of a live answer keeps an eye on while it waits for bytes: the user's wish to
// stop, and a server that has gone silent (it sends a blank line at least every 100 ms while it
// works, so silence means it is hung).
struct StreamWatch {
  std::function<bool()> interrupted;  // looked at at least once per `tick`
  std::chrono::milliseconds tick{50};
  std::chrono::milliseconds stall_timeout{0};  // no byte for this long fails the stream; 0: never
};

inline constexpr size_t kMaxEventLine = 64u * 1024 * 1024;

// `read_server_events`: yields events or one error, then ends. Holds only the current line.
class ServerEventStream {
 public:
  explicit ServerEventStream(std::unique_ptr<ByteSource> body, size_t max_line = kMaxEventLine)
      : body_(std::move(body)), max_line_(max_line) {}
  // The next item; none once the stream has ended (or was interrupted).
  std::optional<dz::Result<ServerEvent>> next();
  // From now on `next` also ends when the watch's `interrupted` answers true, and fails when no
  // byte arrives within its stall time, whatever the lines before were.
  void watch(StreamWatch watch);
  bool interrupted() const { return interrupted_; }
  bool stalled() const { return stalled_; }

 private:
  std::optional<dz::Result<ServerEvent>> item_from_line(std::string line);
  std::unique_ptr<ByteSource> body_;
  size_t max_line_;
  std::string line_;     // bytes of the incomplete line
  std::string pending_;  // bytes received but not split yet
  size_t pending_pos_ = 0;
  bool eof_ = false;
  bool done_ = false;
  std::optional<StreamWatch> watch_;
  std::chrono::steady_clock::time_point last_byte_{};
  bool interrupted_ = false;
  bool stalled_ = false;
};

// The text of a stall, for the stream and the request alike.
std::string stall_message(std::chrono::milliseconds silence);

std::unique_ptr<ServerEventStream> read_server_events(std::unique_ptr<ByteSource> body);

}  // namespace dz::server
