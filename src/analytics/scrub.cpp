/*
 * Rewrites an error text through a fixed chain of replacements, each working on the result of the
 * one before. Home folders go first, on raw bytes; the text is then decoded to one element per
 * code point and searched for rooted paths, then for relative paths and bare file names, then for
 * account names. Neighbouring placeholders are merged and the text is cut to its tail at the end,
 * so the limit applies to the finished text.
 */
#include "src/analytics/scrub.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/text/utf8.hpp"

namespace dz::analytics {
namespace {

// The angle brackets matter to later passes: both are token boundaries, and ">" may precede a
// path. After a home folder is replaced, a remaining "/docs/a.wav" directly behind the ">" becomes
// a second placeholder, and merge_placeholders joins the two.
constexpr std::u32string_view kPlaceholder = U"<path>";
constexpr std::size_t kMaxChars = 180;
// Leaves room for the three dots in front: 3 + 177 = 180, counted in code points, not bytes.
constexpr std::size_t kKeptTail = 177;

// Entries must be lower case, since the extension is lowered before the search, and at most 11
// characters long, as "safetensors" is, since longer ones are turned away before the list is read.
constexpr std::array<std::string_view, 47> kKnownExtensions = {
    "mp4",         "mkv",  "avi", "mov",  "wmv", "webm", "mxf", "mp3",   "wav", "aac",  "flac", "oga",
    "ogg",         "opus", "m4a", "m4b",  "wma", "aiff", "amr", "3gp",   "bin", "gguf", "ggml", "onnx",
    "safetensors", "pt",   "txt", "json", "srt", "vtt",  "pdf", "docx",  "doc", "md",   "csv",  "log",
    "toml",        "yaml", "yml", "zip",  "exe", "dll",  "so",  "dylib", "app", "dmg",  "tmp"};

constexpr std::array<std::u32string_view, 27> kStopWords = {
    U"file",    U"for",     U"from",  U"at",      U"in",     U"to",       U"of",   U"open",   U"opening",
    U"read",    U"reading", U"load",  U"loading", U"decode", U"decoding", U"save", U"saving", U"write",
    U"writing", U"model",   U"audio", U"path",    U"named",  U"called",   U"with", U"and",    U"the"};

// The repair must come first, because g_utf8_get_char has no defined result on malformed bytes.
// The end comes from the size, so a NUL inside the text does not stop the loop.
std::u32string decode(std::string_view bytes) {
  const std::string valid = text::repair_utf8(bytes);
  std::u32string out;
  out.reserve(valid.size());
  const char* p = valid.data();
  const char* const end = p + valid.size();
  while (p < end) {
    out.push_back(g_utf8_get_char(p));
    p = *p == '\0' ? p + 1 : g_utf8_next_char(p);
  }
  return out;
}

std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) {
    char buf[6];
    const int n = g_unichar_to_utf8(c, buf);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::size_t utf8_length(std::u32string_view chars) {
  std::size_t n = 0;
  for (char32_t c : chars) n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  return n;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_alphanumeric(char32_t c) {
  if (g_unichar_isalpha(c)) return true;
  switch (g_unichar_type(c)) {
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_separator_char(char32_t c) { return c == U'/' || c == U'\\'; }
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_alnum(char32_t c) { return is_ascii_letter(c) || (c >= U'0' && c <= U'9'); }

bool is_trailing_punctuation(char32_t c) {
  return c == U'.' || c == U',' || c == U':' || c == U';' || c == U'!' || c == U'?';
}

bool is_start_neighbour(char32_t c) {
  return is_white_space(c) || std::u32string_view(U"\"'`(),:;=>[{").find(c) != std::u32string_view::npos;
}

std::u32string_view strip_trailing_punctuation(std::u32string_view word) {
  while (!word.empty() && is_trailing_punctuation(word.back())) word.remove_suffix(1);
  return word;
}

// Maps each code point to exactly one, so an index found in the lowered text is also valid in the
// original.
std::u32string lower(std::u32string_view chars) {
  std::u32string out(chars);
  for (char32_t& c : out) c = g_unichar_tolower(c);
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern would match at pos without moving it, and the loop below would not end.
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  text = std::move(out);
}

std::vector<std::string> home_folders(const ScrubInputs& in) {
  std::vector<std::string> homes;
  for (const auto& value : in.home_folders) {
    if (!value || !text::is_valid_utf8(*value)) continue;
    std::string home = *value;
    while (!home.empty() && (home.back() == '/' || home.back() == '\\')) home.pop_back();
    if (home.size() < 4) continue;
    homes.push_back(std::move(home));
  }
  return homes;
}

std::vector<std::u32string> account_names(const ScrubInputs& in, const std::vector<std::string>& homes) {
  std::vector<std::string> names;
  for (const auto& value : in.account_names) {
    if (value && text::is_valid_utf8(*value)) names.push_back(*value);
  }
  for (const auto& home : homes) {
    const auto cut = home.find_last_of("/\\");
    names.push_back(cut == std::string::npos ? home : home.substr(cut + 1));
  }
  // The minimum is three code points, not bytes. It also gives replace_user_names a non-empty
  // needle, without which its search would not advance.
  std::erase_if(names, [](const std::string& n) { return decode(n).size() < 3; });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::u32string> out;
  for (const auto& n : names) out.push_back(decode(n));
  return out;
}

std::string replace_home_folders(std::string text, const std::vector<std::string>& homes) {
  for (const auto& home : homes) {
    std::string forward = home, backward = home;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    std::replace(backward.begin(), backward.end(), '/', '\\');
    for (const std::string& form : {forward, backward, home}) {
      replace_all(text, form, encode(kPlaceholder));
    }
  }
  return text;
}

bool token_starts(std::u32string_view s, std::size_t i) {
  const std::size_t n = s.size();
  const char32_t c = s[i];
  if (is_separator_char(c)) return i + 1 < n && !is_white_space(s[i + 1]);
  if (c == U'~') return i + 1 < n && is_separator_char(s[i + 1]);
  if (is_ascii_letter(c)) return i + 2 < n && s[i + 1] == U':' && is_separator_char(s[i + 2]);
  return false;
}

// The end of a path token starting at `i`, or nullopt when no path starts there.
std::optional<std::size_t> path_end(std::u32string_view s, std::size_t i) {
  if (!(i == 0 || is_start_neighbour(s[i - 1])) || !token_starts(s, i)) return std::nullopt;
  std::size_t end = i;
  while (end < s.size() && !is_token_boundary(s, end)) ++end;
  std::optional<std::size_t> k;
  for (std::size_t j = i; j < end; ++j) {
    if (is_separator_char(s[j])) k = j;
  }
  if (!k) return std::nullopt;
  // A name with spaces ends at the first of its words that carries an extension.
  std::size_t seg_start = *k + 1;
  // In "/data/my old clip.mp4 failed: x" the token first runs up to the colon. "my" and "old" have
  // no extension, "clip.mp4" has one, so end moves back to just behind it and " failed" is kept.
  // If none of the first five words has an extension, end stays at the boundary and the words go
  // with the path.
  for (int seg = 0; seg < 5 && seg_start <= end; ++seg) {
    std::size_t seg_end = seg_start;
    while (seg_end < end && s[seg_end] != U' ') ++seg_end;
    if (is_known_file_extension(s.substr(seg_start, seg_end - seg_start), false)) {
      end = seg_end;
      break;
    }
    if (seg_end >= end) break;
    seg_start = seg_end + 1;
  }
  while (end > i + 1 && std::u32string_view(U" !,.:;?").find(s[end - 1]) != std::u32string_view::npos) --end;
  if (end <= i + 1) return std::nullopt;
  // A run of signs such as "//--" is no path. With the length check before it, a returned end is
  // at least i + 2, so replace_path_tokens moves on.
  if (std::none_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(end),
                   is_alphanumeric)) {
    return std::nullopt;
  }
  return end;
}

std::u32string replace_path_tokens(std::u32string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    if (const auto end = path_end(s, i)) {
      out += kPlaceholder;
      i = *end;
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

// Words and gaps alternate, because replace_path_words cuts wherever the kind changes; the
// previous word is thus two pieces back. The text is a view into the caller's string, which must
// outlive the pieces.
struct ScrubPiece {
  std::u32string_view text;
  bool is_word;
  bool marked = false;
};

std::u32string replace_path_words(std::u32string_view s) {
  std::vector<ScrubPiece> pieces;
  for (std::size_t i = 0; i < s.size();) {
    const bool sep = is_white_space(s[i]) || is_token_boundary(s, i);
    std::size_t j = i + 1;
    while (j < s.size() && (is_white_space(s[j]) || is_token_boundary(s, j)) == sep) ++j;
    pieces.push_back({s.substr(i, j - i), !sep});
    i = j;
  }
  for (std::size_t w = 0; w < pieces.size(); ++w) {
    if (!pieces[w].is_word) continue;
    const auto t = strip_trailing_punctuation(pieces[w].text);
    if (t.empty()) continue;
    const auto seps = std::count_if(t.begin(), t.end(), is_separator_char);
    bool mark;
    // Without a separator only a listed extension marks the word: "clip.mp4" goes, "v1.2" stays.
    // With one forward slash and no extension it stays, as in "and/or"; an extension, a backslash
    // or a second separator marks it, as in "src/main.cpp" or "a/b/c".
    if (seps == 0) {
      mark = is_known_file_extension(t, true);
    } else if (seps == 1 && !is_known_file_extension(t, false) && t.find(U'/') != std::u32string_view::npos) {
      mark = false;
    } else {
      mark = true;
    }
    if (!mark) continue;
    pieces[w].marked = true;
    if (!is_known_file_extension(t, true)) continue;
    // "my old recording.wav": the words of a spaced file name go with it, up to a verb or preposition.
    std::size_t cur = w;
    // In "failed to open my old recording.wav" the words "old" and "my" are taken in and the stop
    // word "open" ends the growth, so "failed to open" remains in front of the placeholder. At
    // most four words are taken in.
    for (int absorbed = 0; absorbed < 4 && cur >= 2; ++absorbed) {
      ScrubPiece& gap = pieces[cur - 1];
      ScrubPiece& prev = pieces[cur - 2];
      if (gap.text.find_first_not_of(U' ') != std::u32string_view::npos || !prev.is_word) break;
      if (is_trailing_punctuation(prev.text.back())) break;
      const auto low = lower(prev.text);
      if (std::find(kStopWords.begin(), kStopWords.end(), low) != kStopWords.end()) break;
      gap.marked = prev.marked = true;
      cur -= 2;
    }
  }
  std::u32string out;
  for (std::size_t p = 0; p < pieces.size();) {
    if (!pieces[p].marked) {
      out += pieces[p].text;
      ++p;
      continue;
    }
    std::size_t q = p;
    while (q + 1 < pieces.size() && pieces[q + 1].marked) ++q;
    const auto last = pieces[q].text;
    out += kPlaceholder;
    out += last.substr(strip_trailing_punctuation(last).size());
    p = q + 1;
  }
  return out;
}

std::u32string replace_user_names(std::u32string s, const std::vector<std::u32string>& names) {
  for (const auto& name : names) {
    const auto low_text = lower(s);
    const auto low_name = lower(name);
    // Case is ignored only if lowering keeps the encoded length of both text and name. The Kelvin
    // sign, for one, goes from 3 bytes to the 1 byte of "k"; with it in the text the search falls
    // back to exact case.
    const bool fold = utf8_length(low_text) == utf8_length(s) && utf8_length(low_name) == utf8_length(name);
    const std::u32string_view hay = fold ? std::u32string_view(low_text) : std::u32string_view(s);
    const std::u32string_view needle = fold ? std::u32string_view(low_name) : std::u32string_view(name);
    std::u32string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = hay.find(needle, pos)) != std::u32string_view::npos; pos = hit + needle.size()) {
      out.append(s, pos, hit - pos);
      const std::size_t after = hit + needle.size();
      // Only whole words count: the name "user1" is replaced in "user1's" but not in "user12". The
      // neighbours are read from s, not from the output built so far.
      const bool clear_before = hit == 0 || !is_alphanumeric(s[hit - 1]);
      const bool clear_after = after >= s.size() || !is_alphanumeric(s[after]);
      if (clear_before && clear_after) {
        out += kPlaceholder;
      } else {
        out.append(s, hit, needle.size());
      }
    }
    out.append(s, pos);
    s = std::move(out);
  }
  return s;
}

std::u32string merge_placeholders(std::u32string s) {
  std::u32string pair = std::u32string(kPlaceholder) + std::u32string(kPlaceholder);
  // One pass joins pairs only: three placeholders in a row become two, and a second pass makes
  // them one. Each pass shortens the text, so the loop ends.
  while (s.find(pair) != std::u32string::npos) {
    std::u32string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(pair, pos)) != std::u32string::npos; pos = hit + pair.size()) {
      out.append(s, pos, hit - pos);
      out += kPlaceholder;
    }
    out.append(s, pos);
    s = std::move(out);
  }
  return s;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

bool is_token_boundary(std::u32string_view s, std::size_t j) {
  const char32_t c = s[j];
  if (std::u32string_view(U"\t\n\r\"'`(),;<>[]{|}").find(c) != std::u32string_view::npos) return true;
  // A colon inside "C:\" or "12:30" does not end a token. The plain space is absent from the set
  // above because paths may contain it; replace_path_words tests for white space itself.
  if (c == U':') return j + 1 >= s.size() || is_white_space(s[j + 1]);
  return false;
}

bool is_known_file_extension(std::u32string_view word, bool known_only) {
  word = strip_trailing_punctuation(word);
  const auto dot = word.rfind(U'.');
  if (dot == std::u32string_view::npos || dot == 0) return false;
  const auto ext = word.substr(dot + 1);
  if (ext.empty() || ext.size() > 11 || !std::all_of(ext.begin(), ext.end(), is_ascii_alnum)) return false;
  if (!known_only) return true;
  std::string low;
  for (char32_t c : ext) low.push_back(static_cast<char>(c >= U'A' && c <= U'Z' ? c + 32 : c));
  return std::find(kKnownExtensions.begin(), kKnownExtensions.end(), low) != kKnownExtensions.end();
}

ScrubInputs scrub_inputs_from_environment() {
  ScrubInputs in;
  in.home_folders.push_back(env("HOME"));
  auto user = env("USER");
  in.account_names.push_back(user ? std::move(user) : env("LOGNAME"));
  return in;
}

std::string sanitize_error_message(std::string_view text) {
  return sanitize_error_message(text, scrub_inputs_from_environment());
}

std::string sanitize_error_message(std::string_view text, const ScrubInputs& inputs) {
  const auto homes = home_folders(inputs);
  const auto names = account_names(inputs, homes);
  std::u32string s = decode(replace_home_folders(std::string(text), homes));
  s = replace_path_tokens(s);
  s = replace_path_words(s);
  s = replace_user_names(std::move(s), names);
  s = merge_placeholders(std::move(s));
  // Cutting earlier could take away the start by which the passes recognise a path. Of 200
  // characters the first 23 go, and three dots take their place.
  if (s.size() > kMaxChars) s = U"..." + s.substr(s.size() - kKeptTail);
  return encode(s);
}

}  // namespace dz::analytics
