// The server's event lines, the stream reader's line handling and the segment conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "src/server/events.hpp"

namespace dz::server {
namespace {

// Plays back a fixed list of chunks, one per read. Once the list is used up, further reads give
// either the end of the stream or the given error.
class ChunkSource final : public ByteSource {
 public:
  ChunkSource(std::deque<std::string> chunks, std::optional<std::string> error = std::nullopt)
      : chunks_(std::move(chunks)), error_(std::move(error)) {}
  dz::Result<std::optional<std::string>> read_chunk() override {
    if (!chunks_.empty()) {
      auto c = std::move(chunks_.front());
      chunks_.pop_front();
      return std::optional<std::string>(std::move(c));
    }
    // The error comes after the chunks, so lines that were completed before a broken transfer
    // still reach the reader.
    if (error_) return fail(*error_);
    // A successful result that holds an empty optional means the end of the stream; an empty
    // string would be a chunk without bytes.
    return std::optional<std::string>();
  }

 private:
  std::deque<std::string> chunks_;
  std::optional<std::string> error_;
};

// Every item of a stream: "stage:x", "progress:n", "segment:text", "result", "error:code", or
// "ERR:<message>" for an error item.
std::vector<std::string> drain(ServerEventStream& s) {
  std::vector<std::string> out;
  // The loop stops at the first empty item and not at an error item, so a stream that went on
  // after an error would show up as extra entries in the list.
  while (auto item = s.next()) {
    if (!*item) {
      out.push_back("ERR:" + item->error().message());
      continue;
    }
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          // The visitor is compiled once for each event type, and if constexpr drops the branches
          // for the others, which read members that this type does not have.
          if constexpr (std::is_same_v<T, event::Stage>) out.push_back("stage:" + e.stage);
          if constexpr (std::is_same_v<T, event::Progress>) out.push_back("progress:" + std::to_string(e.progress));
          if constexpr (std::is_same_v<T, event::Segment>) out.push_back("segment:" + e.text);
          if constexpr (std::is_same_v<T, event::Result>) out.push_back("result");
          if constexpr (std::is_same_v<T, event::Error>) out.push_back("error:" + e.code.value_or("-"));
        },
        **item);
  }
  return out;
}

// Each row is one event line and whether it has to parse. The rows cover the integer range of
// progress and speaker, null for optional fields, and duplicate keys, which are refused even
// inside a nested word.
TEST(ServerEvents, ParseTable) {
  struct Case {
    const char* why;
    std::string line;
    bool ok;
    std::string error_part;  // part of the error's message when it fails
  } cases[] = {
      {"stage", R"({"type":"stage","stage":"decoding"})", true, ""},
      {"type last, extra key", R"({"stage":"x","extra":[1,2],"type":"stage"})", true, ""},
      {"progress negative", R"({"type":"progress","progress":-1})", true, ""},
      {"progress fraction", R"({"type":"progress","progress":12.5})", false, "expected i32"},
      {"progress 1.0 is no integer", R"({"type":"progress","progress":1.0})", false, "expected i32"},
      {"progress out of range", R"({"type":"progress","progress":3000000000})", false, "expected i32"},
      {"segment integer times, nulls", R"({"type":"segment","start":1,"end":2,"text":"a","speaker":null,"words":null})",
       true, ""},
      {"segment fractional speaker", R"({"type":"segment","start":1,"end":2,"text":"a","speaker":1.5})", false,
       "expected i32"},
      {"segment word array form", R"({"type":"segment","start":0,"end":1,"text":"a","words":[[0,0.5,"a"]]})", true, ""},
      {"segment word missing text", R"({"type":"segment","start":0,"end":1,"text":"a","words":[{"start":0,"end":1}]})",
       false, "missing field `text`"},
      {"segment text missing", R"({"type":"segment","start":0,"end":1})", false, "missing field `text`"},
      {"result", R"({"type":"result","text":"all"})", true, ""},
      {"error message only", R"({"type":"error","message":"m"})", true, ""},
      {"error code null", R"({"type":"error","code":null,"message":"m"})", true, ""},
      {"error code only", R"({"type":"error","code":"busy"})", false, "missing field `message`"},
      {"unknown type", R"({"type":"stages","stage":"x"})", false, "unknown variant"},
      {"type not a string", R"({"type":1})", false, "variant identifier"},
      {"missing type", R"({"stage":"x"})", false, "missing field `type`"},
      {"duplicate key", R"({"type":"stage","stage":"a","stage":"b"})", false, "duplicate field `stage`"},
      {"duplicate type", R"({"type":"stage","type":"result","stage":"a","text":"t"})", false, "duplicate field `type`"},
      {"duplicate key nested",
       R"({"type":"segment","start":0,"end":1,"text":"a","words":[{"start":0,"start":0,"end":1,"text":"w"}]})", false,
       "duplicate field `start`"},
      {"trailing text", R"({"type":"result","text":"t"} x)", false, ""},
      {"array is no event", R"(["stage","x"])", false, "internally tagged"},
  };
  for (const auto& c : cases) {
    auto r = parse_server_event(c.line);
    EXPECT_EQ(r.has_value(), c.ok) << c.why;
    // A failing row with an empty error_part checks only that parsing fails, as for the row with
    // trailing text, whose wording is left open.
    if (!r && !c.error_part.empty()) {
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << c.why << ": " << r.error().message();
    }
  }
}

// Each row feeds raw chunks to a stream and compares the whole list of items, so an extra item
// fails as well as a missing one. An error is the last item, even with a good line behind it,
// while a result does not end the stream: a late segment still comes through.
TEST(ServerEvents, StreamEndingsTable) {
  const std::string stage = R"({"type":"stage","stage":"s"})";
  const std::string result = R"({"type":"result","text":"t"})";
  struct Case {
    const char* why;
    std::deque<std::string> chunks;
    // When this is set, the source fails after its last chunk. The half line still waiting at that
    // moment is not parsed; the transfer error is reported in its place.
    std::optional<std::string> transfer_error;
    std::vector<std::string> items;
  } cases[] = {
      {"blank lines, CRLF", {"\n\n" + stage + "\r\n"}, {}, {"stage:s"}},
      {"final line without line feed", {stage + "\n" + result}, {}, {"stage:s", "result"}},
      {"lone carriage return at the end", {stage + "\n\r"}, {}, {"stage:s"}},
      {"spaces and tabs", {" \t \n" + stage + "\n"}, {}, {"stage:s"}},
      {"unicode white space line", {"\xC2\xA0\xE3\x80\x80\n" + stage + "\n"}, {}, {"stage:s"}},
      {"line split across chunks", {R"({"type":"sta)", R"(ge","stage":"s"})", "\n"}, {}, {"stage:s"}},
      {"error ends the stream", {"nonsense\n" + stage + "\n"}, {}, {"ERR:failed to parse server event"}},
      {"invalid UTF-8",
       {"{\"type\":\"stage\",\"stage\":\"\xff\"}\n" + stage + "\n"},
       {},
       {"ERR:failed to read server event line: stream did not contain valid UTF-8"}},
      {"transfer failure",
       {stage + "\n" + R"({"type":)"},
       "connection reset",
       {"stage:s", "ERR:failed to read server event line: connection reset"}},
      {"result then segments",
       {result + "\n" + R"({"type":"segment","start":0,"end":1,"text":"late"})" + "\n"},
       {},
       {"result", "segment:late"}},
  };
  for (auto& c : cases) {
    ServerEventStream s(std::make_unique<ChunkSource>(c.chunks, c.transfer_error));
    EXPECT_EQ(drain(s), c.items) << c.why;
  }
}

TEST(ServerEvents, LineLimitCountsBytesBeforeTheLineFeed) {
  const size_t limit = 64;
  // A line of exactly the limit (padding inside the JSON string) is read; one byte more is not.
  auto line_of = [](size_t n) {
    // The head has 25 bytes and the tail 2, so a line of 64 bytes gets 37 padding characters. A
    // length below 27 would make the unsigned subtraction wrap around.
    std::string head = R"({"type":"stage","stage":")";
    std::string tail = R"("})";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  {
    // The chunk holds 65 bytes, 64 of the line and the line feed. It is accepted because the line
    // feed does not count towards the limit.
    ServerEventStream s(std::make_unique<ChunkSource>(std::deque<std::string>{line_of(limit) + "\n"}), limit);
    auto items = drain(s);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].starts_with("stage:"));
  }
  {
    // Arriving in small pieces, the long line fails as it grows, before its end arrives.
    std::deque<std::string> chunks;
    const std::string line = line_of(limit + 1);
    // The line arrives as 65 chunks of one byte each with no line feed, so the reader has to add
    // up its length across reads.
    for (char ch : line) chunks.push_back(std::string(1, ch));
    ServerEventStream s(std::make_unique<ChunkSource>(chunks, "the rest never came"), limit);
    auto items = drain(s);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].starts_with("ERR:failed to read server event line: ")) << items[0];
  }
}

// Halves round away from zero: 0.125 s is 12.5 hundredths and becomes 13, and -0.005 s becomes -1.
// Values beyond the integer range stop at its ends, and a NaN becomes 0.
TEST(TranscriptSegments, HundredthsTable) {
  struct Case {
    double seconds;
    int64_t hundredths;
  } cases[] = {
      {0.125, 13},
      {0.005, 1},
      {-0.005, -1},
      {0.145, 14},  // 0.145 * 100 is just below 14.5
      {2.5, 250},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
      {std::nan(""), 0},
      {92233720368547758.07, std::numeric_limits<int64_t>::max()},
  };
  // The last row is the edge of the range. As a double its product is 2^63, one more than the
  // largest int64_t, so a plain cast would be undefined and the value has to be caught first.
  for (const auto& c : cases) EXPECT_EQ(seconds_to_hundredths(c.seconds), c.hundredths) << c.seconds;
}

// Seconds become whole hundredths, so 1.234 turns into 123, and the end time is written under the
// key stop. Speaker and words are left out when absent, but a speaker of 0 is a real value and
// stays. An empty word list counts as absent.
TEST(TranscriptSegments, WriterTable) {
  struct Case {
    const char* why;
    event::Segment in;
    std::string json;
  } cases[] = {
      {"plain", {1.234, 2.5, "Hi", std::nullopt, std::nullopt}, R"({"start":123,"stop":250,"text":"Hi"})"},
      {"empty words dropped",
       {0, 1, "a", std::nullopt, std::vector<ServerWord>{}},
       R"({"start":0,"stop":100,"text":"a"})"},
      {"speaker 0 kept", {0, 1, "a", 0, std::nullopt}, R"({"speaker":0,"start":0,"stop":100,"text":"a"})"},
      {"negative speaker", {0, 1, "a", -2, std::nullopt}, R"({"speaker":-2,"start":0,"stop":100,"text":"a"})"},
      {"words",
       {0, 1, "a b", std::nullopt, std::vector<ServerWord>{{0, 0.4, "a"}, {0.5, 1, "b"}}},
       R"({"start":0,"stop":100,"text":"a b","words":[{"start":0,"stop":40,"text":"a"},{"start":50,"stop":100,"text":"b"}]})"},
  };
  // Both sides are compared as dumped text, which also tells an integer from a float: a start of
  // 123.0 would not match 123.
  for (auto& c : cases) {
    // The shell's JSON sorts keys; what matters is which keys are there.
    EXPECT_EQ(write_transcript_segment(to_transcript_segment(c.in)).dump(), Json::parse(c.json).dump()) << c.why;
  }
  Json phone = Json::object();
  // Without a speaker this function writes an explicit null, whereas the segment writer above
  // leaves the key out.
  write_speaker_field(phone, std::nullopt);
  EXPECT_TRUE(phone.at("speaker").is_null());
}

}  // namespace
}  // namespace dz::server
