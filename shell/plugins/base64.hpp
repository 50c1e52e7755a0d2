// Base64 (the standard alphabet, padded) through libsodium, for the plugins that carry bytes as
// text: the page's file bytes and the updater's minisign keys and signatures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dz::shell::plugins {

std::string base64_encode(std::string_view bytes);
// Line breaks are skipped; anything else outside the alphabet, missing padding or stray bits
// after the last byte make it none.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace dz::shell::plugins
