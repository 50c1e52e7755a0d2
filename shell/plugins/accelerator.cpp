// Accelerator parsing: the key names of the pages and their X keysyms.
#include "shell/plugins/accelerator.hpp"

#include <X11/keysym.h>

#include <array>
#include <optional>
#include <utility>

namespace dz::shell::plugins {
namespace {

// Changes ASCII letters only and ignores the locale; other bytes pass through as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

struct NamedKey {
  std::string_view name;
  uint32_t keysym;
};

// The spelling here is the one a parsed key keeps, whatever case the text used: "pageup" is stored
// as "PageUp".
constexpr std::array kNamedKeys = {
    NamedKey{"Up", XK_Up},
    NamedKey{"Down", XK_Down},
    NamedKey{"Left", XK_Left},
    NamedKey{"Right", XK_Right},
    NamedKey{"Space", XK_space},
    NamedKey{"Enter", XK_Return},
    NamedKey{"Tab", XK_Tab},
    NamedKey{"Backspace", XK_BackSpace},
    NamedKey{"Delete", XK_Delete},
    NamedKey{"Home", XK_Home},
    NamedKey{"End", XK_End},
    NamedKey{"PageUp", XK_Page_Up},
    NamedKey{"PageDown", XK_Page_Down},
    NamedKey{"Insert", XK_Insert},
    NamedKey{"Minus", XK_minus},
    NamedKey{"Equal", XK_equal},
    NamedKey{"BracketLeft", XK_bracketleft},
    NamedKey{"BracketRight", XK_bracketright},
    NamedKey{"Backslash", XK_backslash},
    NamedKey{"Semicolon", XK_semicolon},
    NamedKey{"Quote", XK_apostrophe},
    NamedKey{"Comma", XK_comma},
    NamedKey{"Period", XK_period},
    NamedKey{"Slash", XK_slash},
    NamedKey{"Backquote", XK_grave},
    NamedKey{"Escape", XK_Escape},
};

// Answers the key's normalized name with its keysym, or none. Letters and digits are computed from
// the first of their run, as X numbers them consecutively; "R" and "r" both give "R" with the
// lower-case keysym, XK_a + 17.
std::optional<std::pair<std::string, uint32_t>> key_of(std::string_view part) {
  const std::string l = lower(part);
  if (l.size() == 1 && l[0] >= 'a' && l[0] <= 'z')
    return std::pair{std::string(1, char(l[0] - 'a' + 'A')), uint32_t(XK_a + (l[0] - 'a'))};
  if (l.size() == 1 && l[0] >= '0' && l[0] <= '9') return std::pair{l, uint32_t(XK_0 + (l[0] - '0'))};
  // "num7" becomes "Num7" with the keypad keysym XK_KP_0 + 7, distinct from the plain digit "7".
  if (l.size() == 4 && l.starts_with("num") && l[3] >= '0' && l[3] <= '9')
    return std::pair{"Num" + l.substr(3), uint32_t(XK_KP_0 + (l[3] - '0'))};
  // A lone "f" was taken as a letter above, and no named key is this short and starts with f, so a
  // failure in this branch is final.
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
    int n = 0;
    for (size_t i = 1; i < l.size(); ++i) {
      if (l[i] < '0' || l[i] > '9') return std::nullopt;
      n = n * 10 + (l[i] - '0');
    }
    // "f12" builds n as 1, then 12, and gives XK_F1 + 11. The test of the first digit refuses
    // "f05", which would otherwise pass as F5; "f25" fails the range.
    if (n >= 1 && n <= 24 && l[1] != '0') return std::pair{"F" + std::to_string(n), uint32_t(XK_F1 + (n - 1))};
    return std::nullopt;
  }
  for (const auto& k : kNamedKeys) {
    if (lower(k.name) == l) return std::pair{std::string(k.name), k.keysym};
  }
  return std::nullopt;
}

std::optional<uint8_t> modifier_of(std::string_view part) {
  const std::string l = lower(part);
  if (l == "cmdorctrl" || l == "commandorcontrol" || l == "control" || l == "ctrl") return kCtrl;
  if (l == "super" || l == "cmd" || l == "command" || l == "meta") return kSuper;
  if (l == "alt" || l == "option") return kAlt;
  if (l == "shift") return kShift;
  return std::nullopt;
}

}  // namespace

std::string Accelerator::display() const {
  std::string out;
  // The order is fixed here, not taken from the input: "shift+ctrl+r" is shown as "Ctrl+Shift+R".
  for (auto [bit, name] : {std::pair{kCtrl, "Ctrl"}, {kSuper, "Super"}, {kAlt, "Alt"}, {kShift, "Shift"}}) {
    if (modifiers & bit) out += std::string(name) + "+";
  }
  return out + key;
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  const std::string shown(text);
  if (text.empty()) return fail("invalid shortcut \"\": it names no key");
  Accelerator a;
  size_t start = 0;
  // Each part before a plus must be a modifier and the last one the key. "CmdOrCtrl+Shift+R"
  // collects 1 and 8 into 9, then looks up "R".
  for (;;) {
    const size_t plus = text.find('+', start);
    const std::string_view part = text.substr(start, plus == std::string_view::npos ? plus : plus - start);
    const bool last = plus == std::string_view::npos;
    // Catches "Ctrl+", where start equals the text's length and the last part is empty, and
    // "Ctrl++", so the plus sign cannot itself be written as a key.
    if (part.empty()) return fail("invalid shortcut \"" + shown + "\": an empty part");
    if (!last) {
      auto m = modifier_of(part);
      if (!m) return fail("invalid shortcut \"" + shown + "\": \"" + std::string(part) + "\" is not a modifier");
      // Modifiers are or-ed in, so a repeated one changes nothing.
      a.modifiers |= *m;
      start = plus + 1;
      continue;
    }
    auto k = key_of(part);
    if (!k) {
      // "Ctrl+Shift" ends in a modifier; it gets the message about a lacking key instead of one
      // about an unknown key.
      if (modifier_of(part)) return fail("invalid shortcut \"" + shown + "\": it names no key");
      return fail("invalid shortcut \"" + shown + "\": unknown key \"" + std::string(part) + "\"");
    }
    a.key = k->first;
    a.keysym = k->second;
    return a;
  }
}

}  // namespace dz::shell::plugins
