// The wire forms: the request header's strict reading and the event lines, and the header's
// framing as a phone sends it.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "src/handoff/protocol.hpp"

namespace dz::test {
namespace {

using namespace dz::handoff;

// Lines are compared as text, so the order of the keys counts as well as their values. Absent
// optional values are written as null and not left out.
TEST(HandoffProtocol, EventLines) {
  struct Row {
    HandoffEvent event;
    std::string line;
  };
  const Row rows[] = {
      {phone_event::Paired{"ab"}, R"({"type":"paired","deviceId":"ab"})"},
      {phone_event::Accepted{}, R"({"type":"accepted"})"},
      {phone_event::Status{"loading_model"}, R"({"type":"status","phase":"loading_model"})"},
      {phone_event::Capabilities{},
       R"({"type":"capabilities","modelLoaded":false,"modelName":null,"languages":[],"languageDetection":false,"translation":false,"maxAudioBytes":536870912})"},
      {phone_event::Progress{42}, R"({"type":"progress","progress":42})"},
      {phone_event::Segment{1, 250, "Hi \"you\"\n", std::nullopt},
       R"({"type":"segment","start":1,"stop":250,"text":"Hi \"you\"\n","speaker":null})"},
      {phone_event::Segment{0, 1, "x", 2}, R"({"type":"segment","start":0,"stop":1,"text":"x","speaker":2})"},
      {phone_event::Done{"text", 3, std::nullopt},
       R"({"type":"done","text":"text","processingTimeSec":3,"savedPath":null})"},
      {phone_event::Error{"busy", "m"}, R"({"type":"error","code":"busy","message":"m"})"},
      // Text that is not UTF-8 cannot be written as JSON: the fixed line stands in.
      {phone_event::Segment{0, 1, "\xff", std::nullopt},
       R"({"type":"error","code":"internal_error","message":"failed to serialize event"})"},
  };
  // A newline ends each event. Newlines inside a text are escaped, as in the first segment row, so
  // a reader can split the stream at raw newlines.
  for (const auto& row : rows) EXPECT_EQ(serialize_handoff_event(row.event), row.line + "\n");
  // The JSON has 78 characters, and the closing newline makes 79.
  EXPECT_EQ(kFallbackEventLine.size(), 79u);
}

// Null counts as absent for optional fields, unknown keys are ignored and spaces around the object
// are allowed. A missing token, a wrong type, a repeated key, text after the object or bytes that
// are not UTF-8 are refused.
TEST(HandoffProtocol, HeaderReading) {
  struct Row {
    std::string text;
    std::string error;  // empty: read
  };
  const Row rows[] = {
      {R"({"token":"t"})", ""},
      {R"({"token":"t","op":null,"lang":null,"extra":[1,2]})", ""},
      {R"(  {"token":"t"}  )", ""},
      {R"({"op":"capabilities"})", "missing field `token`"},
      {R"({"token":5})", "invalid type: integer `5`, expected a string at field `token`"},
      {R"({"token":"t","translate":"yes"})", "expected a boolean at field `translate`"},
      {R"({"token":"t","token":"u"})", "duplicate"},
      {R"({"token":"t"} x)", "parse"},
      {"{\"token\":\"\xff\"}", "invalid"},
      {R"(["t"])", "expected struct HandoffHeader"},
  };
  for (const auto& row : rows) {
    auto h = parse_handoff_header(row.text);
    if (row.error.empty()) {
      EXPECT_TRUE(h.has_value()) << row.text << ": " << h.error().message();
    } else {
      ASSERT_FALSE(h.has_value()) << row.text;
      // The expected text is a fragment, so the wording around it may differ.
      EXPECT_NE(h.error().message().find(row.error), std::string::npos) << row.text << ": " << h.error().message();
    }
  }
  auto full = parse_handoff_header(
      R"({"op":"pair","token":"a","filename":"f.wav","mime":"audio/wav","lang":"","translate":true,"deviceName":"n","deviceToken":"d"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->op, "pair");
  EXPECT_EQ(full->lang, "");
  EXPECT_EQ(full->translate, true);
  EXPECT_EQ(full->device_token, "d");
}

TEST(HandoffProtocol, FramingAndAuthorizationOverTheEndpoint) {
  HandoffHarness h;
  h.start();
  auto phone = h.pair();
  // Sends the bytes unframed and then ends the stream, so that a short message is seen as cut off
  // and not as one still on its way.
  auto raw = [&](const std::string& bytes) {
    auto s = PhoneSession::open(h.address(), h.endpoint_id());
    (void)s->write(bytes);
    s->finish();
    return s->read_all();
  };
  // The length goes first as four bytes, highest byte first: "{nope" has 5 bytes and is preceded
  // by 0, 0, 0, 5.
  auto framed = [](const std::string& header) {
    const auto n = static_cast<uint32_t>(header.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           header;
  };
  struct Row {
    const char* name;
    std::string bytes;
    std::string code, message_start;
  };
  const std::string credential = phone.credential;
  // Literals with zero bytes are given their length, or they would end at the first zero. 0x2001
  // is 8193, one above the limit, and 0x10 declares 16 bytes where two follow. The last rows fix
  // the order of checks: an unknown token is refused before the op is looked at, so the op is
  // named as unknown only to a paired phone.
  const Row rows[] = {
      {"length 0", std::string(4, '\0'), "invalid_request", "header length 0 out of range"},
      {"length 8193", std::string("\0\0\x20\x01", 4), "invalid_request", "header length 8193 out of range"},
      {"length 0xFFFFFFFF", "\xff\xff\xff\xff", "invalid_request", "header length 4294967295 out of range"},
      {"2 bytes then the end", std::string("\0\0", 2), "invalid_request", "failed to read header length: "},
      {"header shorter than declared", std::string("\0\0\0\x10{}", 6), "invalid_request", "failed to read header: "},
      {"not JSON", framed("{nope"), "invalid_request", "malformed header: "},
      {"unknown token", framed(R"({"token":"00000000000000000000000000000000"})"), "unauthorized", kUnpairedMessage},
      {"Pair is not pair", framed(R"({"op":"Pair","token":")" + credential + R"("})"), "invalid_request",
       "Unknown op 'Pair'"},
      {"unknown op, unknown token", framed(R"({"op":"dance","token":"x"})"), "unauthorized", kUnpairedMessage},
  };
  for (const auto& row : rows) {
    // Taken before each request, to show that a refused one changes no setting; it must not leave
    // a staged file either.
    const std::string file = h.settings_file();
    auto events = raw(row.bytes);
    ASSERT_EQ(types_of(events), "error") << row.name;
    EXPECT_EQ(events[0]["code"], row.code) << row.name;
    EXPECT_TRUE(events[0]["message"].get<std::string>().starts_with(row.message_start))
        << row.name << ": " << events[0]["message"];
    EXPECT_EQ(h.settings_file(), file) << row.name;
    EXPECT_TRUE(h.staged_files().empty()) << row.name;
  }
  // A header of exactly 8192 bytes is read (and the token in it checked).
  std::string big = R"({"token":"x","pad":")";
  // The opening part has 20 bytes and the closing quote and brace take 2, so 8170 letters fill the
  // header to exactly 8192.
  big += std::string(8192 - big.size() - 2, 'p') + "\"}";
  ASSERT_EQ(big.size(), 8192u);
  auto events = raw(framed(big));
  ASSERT_EQ(types_of(events), "error");
  // Being refused for its token, and not for its length, shows that the header was accepted and
  // parsed.
  EXPECT_EQ(events[0]["code"], "unauthorized");
  // After all that, the paired phone is still served.
  EXPECT_EQ(types_of(h.request({{"op", "capabilities"}, {"token", credential}})), "capabilities");
}

}  // namespace
}  // namespace dz::test
