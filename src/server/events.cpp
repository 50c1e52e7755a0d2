/*
 * Cuts the server's byte stream into lines, parses each line that is not blank into a typed event,
 * and converts segments from seconds to hundredths for storage and JSON output. In `next`, bytes
 * move from the source to `pending_`, then to `line_`, and a finished line goes through
 * `item_from_line` to the strict parser. End of stream, error, interruption and stall all set
 * `done_`, after which `next` yields nothing more.
 */
#include "src/server/events.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "platform/text/utf8.hpp"

namespace dz::server {
namespace {

constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

// Expands to several statements that declare `var` and `var_r` in the enclosing scope, so it needs
// a braced block and names unused there. On error it returns from the surrounding function with
// the key attached.
#define DZ_TRY_FIELD(var, expr, key)                                             \
  auto var##_r = (expr);                                                         \
  if (!var##_r) return std::unexpected(json::field_error(key, var##_r.error())); \
  auto var = std::move(*var##_r)

struct TimedText {
  double start;
  double end;
  std::string text;
};

// The fields words and segments share, in this order (an array-form record reads them by position).
dz::Result<TimedText> read_timed_text(json::RecordReader& rec) {
  DZ_TRY_FIELD(start_v, rec.required("start"), "start");
  DZ_TRY_FIELD(start, json::json_number(*start_v), "start");
  DZ_TRY_FIELD(end_v, rec.required("end"), "end");
  DZ_TRY_FIELD(end, json::json_number(*end_v), "end");
  DZ_TRY_FIELD(text_v, rec.required("text"), "text");
  DZ_TRY_FIELD(text, json::json_string(*text_v), "text");
  return TimedText{start, end, std::move(text)};
}

// Goes through `read_timed_text`, so the order of reads there also fixes the positions in an
// array-form word.
dz::Result<ServerWord> parse_word(const Json& v) {
  auto rec = json::RecordReader::open(v, "struct ServerWord", 3);
  if (!rec) return std::unexpected(rec.error());
  auto t = read_timed_text(*rec);
  if (!t) return std::unexpected(t.error());
  ServerWord w;
  w.start = t->start;
  w.end = t->end;
  w.text = std::move(t->text);
  return w;
}

// The `type` member chooses the variant, so it is checked before any other field and the value has
// to be an object. An unknown type is an error and is not skipped, which makes `item_from_line`
// end the stream.
dz::Result<ServerEvent> parse_event_value(const Json& v) {
  if (!v.is_object()) {
    return fail(fmt::format("invalid type: {}, expected internally tagged enum ServerEvent", json::describe_json(v)));
  }
  auto type_it = v.find("type");
  if (type_it == v.end()) return fail("missing field `type`");
  if (!type_it->is_string()) {
    return fail(fmt::format("invalid type: {}, expected variant identifier", json::describe_json(*type_it)));
  }
  const auto type = type_it->get<std::string>();
  auto open = [&](const char* name) {
    return json::RecordReader::open(v, fmt::format("struct variant ServerEvent::{}", name), std::nullopt);
  };
  if (type == "stage") {
    auto rec = open("Stage");
    DZ_TRY_FIELD(stage_v, rec->required("stage"), "stage");
    DZ_TRY_FIELD(stage, json::json_string(*stage_v), "stage");
    return event::Stage{std::move(stage)};
  }
  if (type == "progress") {
    auto rec = open("Progress");
    DZ_TRY_FIELD(p_v, rec->required("progress"), "progress");
    DZ_TRY_FIELD(p, json::json_integer(*p_v, kI32Min, kI32Max, "i32"), "progress");
    return event::Progress{static_cast<int32_t>(p)};
  }
  if (type == "segment") {
    auto rec = open("Segment");
    auto t = read_timed_text(*rec);
    if (!t) return std::unexpected(t.error());
    event::Segment s;
    s.start = t->start;
    s.end = t->end;
    s.text = std::move(t->text);
    // When there is no speaker value, `s.speaker` stays empty, which later differs from speaker 0.
    if (const Json* sp = rec->optional("speaker")) {
      DZ_TRY_FIELD(speaker, json::json_integer(*sp, kI32Min, kI32Max, "i32"), "speaker");
      s.speaker = static_cast<int32_t>(speaker);
    }
    if (const Json* ws = rec->optional("words")) {
      if (!ws->is_array()) {
        return std::unexpected(json::field_error(
            "words", Error(fmt::format("invalid type: {}, expected a sequence", json::describe_json(*ws)))));
      }
      std::vector<ServerWord> words;
      words.reserve(ws->size());
      for (const auto& w : *ws) {
        // The first word that fails to parse rejects the whole segment, so no segment is passed on
        // with part of its words.
        DZ_TRY_FIELD(word, parse_word(w), "words");
        words.push_back(std::move(word));
      }
      // An empty list is kept as a present but empty vector here; `to_transcript_segment` is what
      // drops it.
      s.words = std::move(words);
    }
    return s;
  }
  if (type == "result") {
    auto rec = open("Result");
    DZ_TRY_FIELD(text_v, rec->required("text"), "text");
    DZ_TRY_FIELD(text, json::json_string(*text_v), "text");
    return event::Result{std::move(text)};
  }
  if (type == "error") {
    auto rec = open("Error");
    event::Error e;
    if (const Json* c = rec->optional("code")) {
      DZ_TRY_FIELD(code, json::json_string(*c), "code");
      e.code = std::move(code);
    }
    DZ_TRY_FIELD(msg_v, rec->required("message"), "message");
    DZ_TRY_FIELD(msg, json::json_string(*msg_v), "message");
    e.message = std::move(msg);
    return e;
  }
  return fail(
      fmt::format("unknown variant `{}`, expected one of `stage`, `progress`, `segment`, `result`, `error`", type));
}

}  // namespace

dz::Result<ServerEvent> parse_server_event(std::string_view line) {
  auto v = json::parse_strict(line);
  if (!v) return std::unexpected(v.error());
  return parse_event_value(*v);
}

// For example 0.125 s becomes 12.5 and rounds to 13, and -0.125 s gives -13.
int64_t seconds_to_hundredths(double seconds) {
  const double r = std::round(seconds * 100.0);
  // NaN compares false with both bounds below, so without this test it would reach the cast, where
  // the result is undefined.
  if (std::isnan(r)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (r >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (r <= -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

// Takes the segment by value so that its texts can be moved out instead of copied. An empty word
// list becomes no list, which keeps the rule stated for `TranscriptSegment::words`.
TranscriptSegment to_transcript_segment(event::Segment segment) {
  TranscriptSegment out;
  out.start = seconds_to_hundredths(segment.start);
  out.stop = seconds_to_hundredths(segment.end);
  out.text = std::move(segment.text);
  out.speaker = segment.speaker;
  if (segment.words && !segment.words->empty()) {
    std::vector<TranscriptWord> words;
    words.reserve(segment.words->size());
    for (auto& w : *segment.words) {
      words.push_back({seconds_to_hundredths(w.start), seconds_to_hundredths(w.end), std::move(w.text)});
    }
    out.words = std::move(words);
  }
  return out;
}

// The key is written in either case. `write_transcript_segment` calls this only when a speaker is
// set, so there the key is left out instead of being null.
void write_speaker_field(Json& object, const std::optional<int32_t>& speaker) {
  object["speaker"] = speaker ? Json(*speaker) : Json(nullptr);
}

Json write_transcript_segment(const TranscriptSegment& segment) {
  Json out = Json::object();
  out["start"] = segment.start;
  out["stop"] = segment.stop;
  out["text"] = segment.text;
  if (segment.speaker) write_speaker_field(out, segment.speaker);
  if (segment.words && !segment.words->empty()) {
    Json words = Json::array();
    for (const auto& w : *segment.words) words.push_back(Json{{"start", w.start}, {"stop", w.stop}, {"text", w.text}});
    out["words"] = std::move(words);
  }
  return out;
}

// Returns no value for a blank line, which means "skip it" and not "end". Both failures set
// `done_`, so the error is the last item of the stream. One trailing carriage return is removed
// first, so CRLF and LF lines parse alike.
std::optional<dz::Result<ServerEvent>> ServerEventStream::item_from_line(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!text::is_valid_utf8(line)) {
    done_ = true;
    return dz::Result<ServerEvent>(fail("failed to read server event line: stream did not contain valid UTF-8"));
  }
  if (text::trim_white_space(line).empty()) return std::nullopt;
  auto ev = parse_server_event(line);
  if (!ev) {
    done_ = true;
    return dz::Result<ServerEvent>(fail("failed to parse server event", ev.error()));
  }
  return ev;
}

// Each pass either consumes received bytes or fetches more. With the chunk "ab\ncd", the first
// pass takes "ab" and moves `pending_pos_` to 3; the next finds no line feed, keeps "cd" in
// `line_`, and the pass after that reads another chunk to complete it.
std::optional<dz::Result<ServerEvent>> ServerEventStream::next() {
  while (!done_) {
    if (pending_pos_ < pending_.size()) {
      const size_t nl = pending_.find('\n', pending_pos_);
      const size_t take = (nl == std::string::npos ? pending_.size() : nl) - pending_pos_;
      // Tested before appending, so `line_` never grows past `max_line_` even when the line feed
      // never comes. A line of exactly `max_line_` bytes passes; its line feed is not counted, but
      // a carriage return is.
      if (line_.size() + take > max_line_) {
        done_ = true;
        return dz::Result<ServerEvent>(
            fail(fmt::format("failed to read server event line: line longer than {} bytes", max_line_)));
      }
      line_.append(pending_, pending_pos_, take);
      pending_pos_ += take;
      if (nl == std::string::npos) continue;
      ++pending_pos_;  // the line feed
      std::string line = std::move(line_);
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // gathered in it.
      line_.clear();
      // A blank line gives no item and the loop goes on; returning here would look like the end of
      // the stream to the caller.
      if (auto item = item_from_line(std::move(line))) return item;
      continue;
    }
    pending_.clear();
    pending_pos_ = 0;
    // The last line may lack a line feed, so leftover bytes are parsed as one more line before the
    // stream ends.
    if (eof_) {
      done_ = true;
      if (line_.empty() || line_ == "\r") return std::nullopt;
      std::string line = std::move(line_);
      line_.clear();
      done_ = false;
      auto item = item_from_line(std::move(line));
      done_ = true;
      return item;
    }
    // Reached only when the received bytes are used up, so complete lines already in `pending_`
    // are delivered before an interruption takes effect. `interrupted_` lets the caller tell this
    // ending from a normal one.
    if (watch_ && watch_->interrupted && watch_->interrupted()) {
      done_ = true;
      interrupted_ = true;
      return std::nullopt;
    }
    // With a watch, the wait is limited to one tick so that the loop comes back to check
    // `interrupted`.
    auto chunk = watch_ ? body_->read_chunk_within(watch_->tick) : body_->read_chunk();
    if (!chunk) {
      done_ = true;
      return dz::Result<ServerEvent>(fail("failed to read server event line: " + chunk.error().chain(": ")));
    }
    // No chunk means the end of the body, while an empty chunk only means that nothing arrived in
    // time.
    if (!*chunk) {
      eof_ = true;
    } else if ((*chunk)->empty()) {
      // Silence runs from the last chunk that held bytes, so blank lines also keep the stream
      // alive. With a 30 s limit and a 50 ms tick, many empty chunks pass before this fails.
      const auto silence = std::chrono::steady_clock::now() - last_byte_;
      if (watch_ && watch_->stall_timeout.count() > 0 && silence >= watch_->stall_timeout) {
        done_ = true;
        stalled_ = true;
        return dz::Result<ServerEvent>(
            fail("failed to read server event line: " + stall_message(watch_->stall_timeout)));
      }
    } else {
      last_byte_ = std::chrono::steady_clock::now();
      pending_ = std::move(**chunk);
    }
  }
  return std::nullopt;
}

void ServerEventStream::watch(StreamWatch watch) {
  watch_ = std::move(watch);
  // Restarts the silence clock, so time before the watch was set does not count towards a stall.
  last_byte_ = std::chrono::steady_clock::now();
}

std::string stall_message(std::chrono::milliseconds silence) {
  // Drops trailing zeros: 1500 ms reads "1.5 s" and 30000 ms reads "30 s".
  return fmt::format("the server sent nothing for {:g} s", static_cast<double>(silence.count()) / 1000.0);
}

std::unique_ptr<ServerEventStream> read_server_events(std::unique_ptr<ByteSource> body) {
  return std::make_unique<ServerEventStream>(std::move(body));
}

}  // namespace dz::server
