// The first family of a CSS font list that WebKitGTK draws with, found the way WebKit looks each
// family of a list up in fontconfig.
#include "platform/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <array>
#include <memory>
#include <string_view>
#include <vector>

namespace dz::platform {

namespace {

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

const FcChar8* fc(const std::string& s) { return reinterpret_cast<const FcChar8*>(s.c_str()); }

bool same_name(const FcChar8* a, const FcChar8* b) { return FcStrCmpIgnoreCase(a, b) == 0; }

// WebKit takes whatever fontconfig gives for these.
bool is_generic(std::string_view family) {
  std::string lower(family);
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  constexpr std::array<std::string_view, 6> kGeneric = {"sans",      "sans-serif", "serif",
                                                        "monospace", "fantasy",    "cursive"};
  for (auto g : kGeneric)
    if (lower == g) return true;
  return false;
}

// The family as fontconfig configures it: a match counts when the font is of the first family of
// the configured list (an alias may put its preferred families before the asked one) or of one
// the configuration binds to it strongly; a weakly bound one is only a fallback.
bool drawn_as_named(const std::string& family) {
  Pattern asked(FcPatternCreate());
  if (!asked || !FcPatternAddString(asked.get(), FC_FAMILY, fc(family))) return false;
  FcPatternAddBool(asked.get(), FC_SCALABLE, FcTrue);
  FcConfigSubstitute(nullptr, asked.get(), FcMatchPattern);
  FcDefaultSubstitute(asked.get());

  std::vector<const FcChar8*> accepted;
  FcValue value;
  FcValueBinding binding;
  for (int i = 0; FcPatternGetWithBinding(asked.get(), FC_FAMILY, i, &value, &binding) == FcResultMatch; ++i) {
    if (value.type != FcTypeString) continue;
    if (accepted.empty() || binding != FcValueBindingWeak) accepted.push_back(value.u.s);
  }
  if (accepted.empty()) return false;

  FcResult result = FcResultNoMatch;
  Pattern match(FcFontMatch(nullptr, asked.get(), &result));
  if (!match) return false;
  FcChar8* got = nullptr;
  for (int i = 0; FcPatternGetString(match.get(), FC_FAMILY, i, &got) == FcResultMatch; ++i)
    for (const FcChar8* name : accepted)
      if (same_name(got, name)) return true;
  return false;
}

}  // namespace

std::size_t first_drawn_family(std::span<const std::string> families) {
  if (!FcInit()) return 0;
  for (std::size_t i = 0; i < families.size(); ++i)
    if (is_generic(families[i]) || drawn_as_named(families[i])) return i;
  return families.size();
}

}  // namespace dz::platform
