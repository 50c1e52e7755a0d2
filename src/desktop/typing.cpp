// The `type_text` command: filter, length, the recording's permit, a short pause, keystrokes.
#include "src/desktop/typing.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "platform/session.hpp"
#include "platform/typing/keyboard.hpp"
#include "platform/typing/remote_desktop.hpp"
#include "src/core/dispatch.hpp"
#include "src/recording/typing_permit.hpp"

namespace dz::desktop {

namespace {

// Decodes well-formed UTF-8 (a JSON string always is); a stray byte would be dropped.
std::u32string decode(std::string_view s) {
  std::u32string out;
  // Each character takes at least one byte, so this is room enough.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The top bits of the first byte give the length: 0xE2 >> 4 is 0xE, so three bytes. A
    // continuation byte such as 0xA9 matches none and gives 0.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // The second test keeps the loop below from reading past the end of a cut-off sequence.
    if (n == 0 || i + n > s.size()) {
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    // Each further byte adds six bits: C3 A9 starts as 3, and (3 << 6) | 0x29 is 0xE9.
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out += cp;
    i += n;
  }
  return out;
}

}  // namespace

// Neither filters the text nor checks its length or the permit; the command does that first. A
// session of kind None takes the X11 path.
Result<> type_filtered_text(shell::App& app, std::u32string_view text) {
  switch (platform::current_session()) {
    case platform::SessionKind::Wayland:
    case platform::SessionKind::WaylandXWayland: {
      platform::typing::RemoteDesktopOptions options;
      if (app.paths().config_dir) options.token_file = *app.paths().config_dir / kRemoteDesktopTokenFile;
      return platform::typing::type_text_remote_desktop(text, options);
    }
    case platform::SessionKind::X11:
    case platform::SessionKind::None:
      break;
  }
  return platform::typing::type_text(text);
}

std::u32string filter_typed_text(std::string_view utf8) {
  std::u32string out;
  // The filter must see whole characters: UTF-8 continuation bytes overlap the C1 range, so
  // filtering bytes would break C3 80, for one.
  for (char32_t c : decode(utf8)) {
    if (c == U'\t' || c == U'\n' || (c >= 0x20 && (c < 0x7f || c > 0x9f))) out += c;
  }
  return out;
}

}  // namespace dz::desktop

namespace dz::cmd {

DZ_COMMANDS(register_typing_commands) {
  table.sync("type_text", [](App& app, const Args& args, const shell::Invocation&) -> Reply {
    DZ_ARG(text, std::string, "text");
    const std::u32string typed = desktop::filter_typed_text(text);
    // Counts characters after filtering, so exactly 50000 still pass. Coming before
    // take_typing_permit, a refusal here leaves the permit untouched.
    if (typed.size() > desktop::kMaxTypedChars)
      return text_error(fmt::format("Text is too long to type ({} characters at most)", desktop::kMaxTypedChars));
    if (!recording::take_typing_permit())
      return text_error("Refusing to type: no dictation recording finished recently");
    // Text with nothing left to type succeeds, but only after the permit check.
    if (typed.empty()) return Json();
    // The pause follows the checks, so refusals and empty text return without it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto r = desktop::type_filtered_text(app, typed); !r)
      return text_error(fmt::format("Failed to type text: {}", r.error().chain()));
    return Json();
  });
}

}  // namespace dz::cmd
