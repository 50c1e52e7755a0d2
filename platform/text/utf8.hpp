// UTF-8 checks and repair, one rule for the application and the transcription server alike, so a
// bad byte sequence reads the same whichever command shows it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dz::text {

// True for well-formed UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing past
// U+10FFFF and no sequence cut short.
bool is_valid_utf8(std::string_view bytes);

// `bytes` with one U+FFFD for each maximal subpart of an ill-formed sequence, the rule browsers
// decode by (WHATWG Encoding Standard): "\xE2\x82" is one U+FFFD, "\xED\xA0\x80" three.
// Well-formed input comes back unchanged.
std::string repair_utf8(std::string_view bytes);

// The first position at or after `pos` that holds no continuation byte, so a cut there does not
// start inside a character. `text.size()` when there is none.
std::size_t next_char_boundary(std::string_view text, std::size_t pos);

// `text` without Unicode white space (the White_Space property) at either end. Trimming stops at
// an ill-formed sequence, which is kept.
std::string_view trim_white_space(std::string_view text);

}  // namespace dz::text
