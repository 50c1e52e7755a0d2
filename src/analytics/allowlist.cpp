/*
 * Checks an event reported by the web view against a fixed table and returns a reduced copy of its
 * properties. The event name is looked up first; an unknown name ends the call with no value. Each
 * property is then matched by name to its rule and its value tested by the rule's kind. One
 * failing property is left out without a message, and the rest of the event goes on.
 */
#include "src/analytics/allowlist.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

namespace dz::analytics {
namespace {

enum class PropKind { Enum, Id, Number, Text };

struct PropRule {
  std::string_view name;
  PropKind kind;
  // Read for Enum rules alone; the other kinds leave it empty.
  std::vector<std::string_view> values;
};

struct WebviewEventRule {
  std::string_view name;
  std::vector<PropRule> props;
};

const std::vector<std::string_view> kSources = {"home", "batch", "main", "hotkey"};

// Built on the first call and shared from then on; the references handed out stay valid until the
// program ends.
const std::vector<WebviewEventRule>& rules() {
  static const std::vector<WebviewEventRule> table = {
      {"zavozaduzo_started",
       {{"source", PropKind::Enum, kSources},
        {"file_ext", PropKind::Id, {}},
        {"audio_duration_seconds", PropKind::Number, {}}}},
      {"zavozaduzo_succeeded",
       {{"source", PropKind::Enum, kSources},
        {"duration_seconds", PropKind::Number, {}},
        {"segments_count", PropKind::Number, {}}}},
      {"zavozaduzo_failed",
       {{"source", PropKind::Enum, kSources},
        {"error_code", PropKind::Id, {}},
        {"error_message", PropKind::Text, {}},
        {"file_ext", PropKind::Id, {}},
        {"error_kind", PropKind::Enum, {"user", "internal"}}}},
      {"zavozaduzo_cancelled", {{"source", PropKind::Enum, kSources}, {"file_ext", PropKind::Id, {}}}},
      {"gpu_out_of_memory",
       {{"source", PropKind::Enum, kSources}, {"signal", PropKind::Enum, {"error_code", "process_death"}}}},
  };
  return table;
}

// Every case looks at the JSON type first, because get_ref throws when the type is another one.
bool passes(const PropRule& rule, const nlohmann::json& v) {
  switch (rule.kind) {
    case PropKind::Enum: {
      if (!v.is_string()) return false;
      const auto& s = v.get_ref<const std::string&>();
      return std::find(rule.values.begin(), rule.values.end(), s) != rule.values.end();
    }
    case PropKind::Id: {
      if (!v.is_string()) return false;
      const auto& s = v.get_ref<const std::string&>();
      // One to 40 ASCII letters, digits, hyphens or underscores: "mp3" passes, "tar.gz" fails on
      // its dot, and a path fails on its slashes.
      return !s.empty() && s.size() <= 40 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      });
    }
    case PropKind::Number: {
      if (!v.is_number()) return false;
      const double d = v.get<double>();
      // Zero passes and 10,000,000 does not; negative and non-finite values are refused.
      return std::isfinite(d) && d >= 0.0 && d < 10'000'000.0;
    }
    case PropKind::Text:
      // The limit counts bytes of UTF-8, so text outside ASCII reaches it with fewer characters.
      return v.is_string() && v.get_ref<const std::string&>().size() <= 16'384;
  }
  return false;
}

}  // namespace

std::optional<nlohmann::json> filter_webview_event(std::string_view name, const nlohmann::json& props) {
  const auto& table = rules();
  const auto rule = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.name == name; });
  if (rule == table.end()) return std::nullopt;
  nlohmann::json kept = nlohmann::json::object();
  // The event itself is allowed, so it is still reported, without properties; only an unknown name
  // gives nullopt.
  if (!props.is_object()) return kept;
  for (const auto& [key, value] : props.items()) {
    const auto prop =
        std::find_if(rule->props.begin(), rule->props.end(), [&](const auto& p) { return p.name == key; });
    if (prop != rule->props.end() && passes(*prop, value)) kept[key] = value;
  }
  return kept;
}

}  // namespace dz::analytics
