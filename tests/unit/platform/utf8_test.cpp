// UTF-8 checks and repair: the replacement follows the maximal-subpart rule of the WHATWG Encoding
// Standard (the rows with a reference are the Unicode Standard's own examples, tables 3-8 to 3-11).
#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace dz::text {
namespace {

// U+FFFD, repeated.
std::string r(int n = 1) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xEF\xBF\xBD";
  return s;
}

struct RepairCase {
  std::string in, out;
  const char* why;
};

const RepairCase kRepairCases[] = {
    // Well-formed, at the edges of each length.
    {"", "", "empty"},
    {"plain", "plain", "ASCII"},
    {std::string("a\0b", 3), std::string("a\0b", 3), "NUL is a character"},
    {"\x7F", "\x7F", "last one-byte"},
    {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF", "first and last two-byte"},
    {"\xE0\xA0\x80\xEF\xBF\xBF", "\xE0\xA0\x80\xEF\xBF\xBF", "first and last three-byte"},
    {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80", "U+D7FF and U+E000 around the surrogates"},
    {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "U+10000 and U+10FFFF"},
    {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "mixed lengths"},
    {r(), r(), "U+FFFD itself stays"},
    // Cut short: the whole started sequence is one subpart.
    {"\xC3", r(), "truncated two-byte"},
    {"\xE2", r(), "three-byte lead alone"},
    {"cut \xE2\x82", "cut " + r(), "truncated three-byte at the end"},
    {"\xF0\x9F", r(), "four-byte, two bytes"},
    {"\xF0\x9F\x98", r(), "four-byte, three bytes"},
    {"\xE2\x82x", r() + "x", "three-byte cut by ASCII"},
    {"\xF0\x9F\x98!", r() + "!", "four-byte cut by ASCII"},
    {"\xC3\xC3\xA9", r() + "\xC3\xA9", "a lead byte starts a new sequence"},
    {"\xF0\x9F\xE2\x82\xAC", r() + "\xE2\x82\xAC", "four-byte cut by a three-byte character"},
    // Overlong forms: the lead or the second byte is out of range, so every byte is its own subpart.
    {"\xC0\xAF", r(2), "overlong slash"},
    {"\xC1\xBF", r(2), "C1 is never a lead"},
    {"\xE0\x80\xAF", r(3), "three-byte overlong"},
    {"\xE0\x9F\xBF", r(3), "three-byte overlong, highest"},
    {"\xF0\x80\x80\xAF", r(4), "four-byte overlong"},
    {"\xF0\x8F\xBF\xBF", r(4), "four-byte overlong, highest"},
    // Surrogates.
    {"\xED\xA0\x80", r(3), "U+D800"},
    {"\xED\xBF\xBF", r(3), "U+DFFF"},
    {"\xED\xA0\xBD\xED\xB8\x80", r(6), "a surrogate pair written as two characters"},
    // Past U+10FFFF and bytes that never occur.
    {"\xF4\x90\x80\x80", r(4), "U+110000"},
    {"\xF7\xBF\xBF\xBF", r(4), "F7 lead"},
    {"\xF5", r(), "F5"},
    {"\xF8\x88\x80\x80\x80", r(5), "old five-byte form"},
    {"\xFC\x84\x80\x80\x80\x80", r(6), "old six-byte form"},
    {"\xFE\xFF", r(2), "FE and FF"},
    // Continuation bytes without a lead.
    {"\x80", r(), "lone 80"},
    {"\xBF", r(), "lone BF"},
    {"\x80\x80\x80", r(3), "three lone continuations"},
    {"a\x80"
     "b",
     "a" + r() + "b", "continuation between letters"},
    {"\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80" + r(), "one continuation too many"},
    // Mixed: the Unicode Standard's examples.
    {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r(3) + "b" + r() + "c" + r(2) + "d",
     "maximal subparts (3.9)"},
    {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", r(8) + "A", "non-shortest forms (3-8)"},
    {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", r(8) + "A", "ill-formed sequences for surrogates (3-9)"},
    {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", r() + r() + r() + r() + r() + "A" + r(2) + "B",
     "other ill-formed sequences (3-10)"},
    {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", r(4) + "A", "truncated sequences (3-11)"},
};

TEST(Utf8, RepairByMaximalSubpart) {
  for (const auto& c : kRepairCases) {
    EXPECT_EQ(repair_utf8(c.in), c.out) << c.why;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.why;
  }
}

// The JSON writers' own replacement (the guard on every log line and page message) must agree,
// or the same bad path would read differently in the log and on the page.
TEST(Utf8, JsonWriterReplacesAlike) {
  for (const auto& c : kRepairCases) {
    const std::string dumped = nlohmann::json(c.in).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(dumped, nlohmann::json(c.out).dump()) << c.why;
  }
}

TEST(Utf8, NextCharBoundary) {
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string text;
    size_t pos, want;
    const char* why;
  } cases[] = {
      {"abc", 1, 1, "ASCII is a boundary everywhere"},
      {"a" + euro + "b", 1, 1, "on the lead byte"},
      {"a" + euro + "b", 2, 4, "inside: forward to the next character"},
      {"a" + euro + "b", 3, 4, "last continuation byte"},
      {"a" + euro, 2, 4, "inside the last character: the end"},
      {"abc", 3, 3, "at the end"},
      {"abc", 9, 3, "past the end"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_char_boundary(c.text, c.pos), c.want) << c.why;
}

TEST(Utf8, TrimWhiteSpace) {
  struct Case {
    std::string in, out;
    const char* why;
  } cases[] = {
      {"  ready \r\n", "ready", "ASCII space, CR, LF"},
      {"\t\v\fx\x1C", "x\x1C", "tab, VT, FF trimmed; a file separator is no white space"},
      {"\xC2\x85x\xC2\xA0", "x", "NEL and no-break space"},
      {"\xE3\x80\x80x\xE2\x80\xA8\xE2\x80\xAF", "x", "ideographic space, line separator, narrow no-break"},
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "zero-width space and BOM are not White_Space"},
      {"a b", "a b", "inner space kept"},
      {" \xC2\xA0 ", "", "nothing but white space"},
      {" \xFF ", "\xFF", "ill-formed middle kept"},
      {" x\xA0", "x\xA0", "a lone continuation byte is not U+00A0"},
      {"\xA0 x", "\xA0 x", "nor at the start"},
      {"x \xE2\x80", "x \xE2\x80", "a cut-off character ends the trimming"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.why;
}

}  // namespace
}  // namespace dz::text
