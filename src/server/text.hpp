// Byte-level text helpers for what the transcription server writes: UTF-8 checks and trimming.
#pragma once

#include <string>
#include <string_view>

namespace dz::server {

bool valid_utf8(std::string_view bytes);
// Replaces every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Removes Unicode white space (as in the White_Space property) at both ends; the input must be valid UTF-8.
std::string_view trim_unicode(std::string_view text);
// Moves `pos` forward past UTF-8 continuation bytes, so a cut there starts at a character.
size_t next_char_boundary(std::string_view text, size_t pos);

}  // namespace dz::server
