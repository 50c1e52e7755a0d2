// Typing a finished dictation into the focused application: the command's checks before the
// keystrokes (which are platform/typing's).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dz::desktop {

inline constexpr size_t kMaxTypedChars = 50000;

// The text's characters without control characters other than tab and line feed (so a carriage
// return and line feed pair becomes one line feed); delete and the C1 controls go too.
std::u32string filter_typed_text(std::string_view utf8);

}  // namespace dz::desktop
