/*
 * Decides whether a window may run a plugin command, gathers the scope values the call runs with,
 * and judges URLs against such values. decide_access lets a matching refusal end the search, then
 * merges the scopes of the grants that apply. url_scope_allows tests a URL against one set of
 * values through url_pattern_match, which normalises the URL before glob compares the two. No
 * state is kept between calls.
 */
#include "shell/access.hpp"

#include <algorithm>

namespace dz::shell {

namespace {

bool has(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

void append(std::vector<nlohmann::json>& to, const std::vector<nlohmann::json>& from) {
  for (const auto& v : from)
    if (std::find(to.begin(), to.end(), v) == to.end()) to.push_back(v);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// `*` and `**` match any run here; a `:*` port right before the path (or the end) may also
// stand for no port at all, so "*://**:*/**" admits "https://host/x" as well as "http://h:1/x".
bool glob(std::string_view pat, size_t p, std::string_view text, size_t n) {
  while (p < pat.size()) {
    if (pat[p] == '*') {
      while (p < pat.size() && pat[p] == '*') ++p;
      if (p == pat.size()) return true;
      for (size_t k = n; k <= text.size(); ++k)
        if (glob(pat, p, text, k)) return true;
      return false;
    }
    if (pat[p] == ':' && p + 1 < pat.size() && pat[p + 1] == '*') {
      size_t after = p + 1;
      while (after < pat.size() && pat[after] == '*') ++after;
      const bool before_path = after == pat.size() || pat[after] == '/';
      if (before_path && (n == text.size() || text[n] == '/') && glob(pat, after, text, n)) return true;
    }
    if (n == text.size() || pat[p] != text[n]) return false;
    ++p;
    ++n;
  }
  return n == text.size();
}

// A URL the scopes can judge: a scheme of letters, digits, "+", "-" and "." after a letter, then
// something; with "//", a host.
std::optional<std::string> normal_url(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < colon; ++i) {
    const char c = lower(url[i]);
    const bool ok = (c >= 'a' && c <= 'z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    out += c;
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.empty()) return std::nullopt;
  if (rest.starts_with("//") && (rest.size() == 2 || rest[2] == '/' || rest[2] == '?' || rest[2] == '#'))
    return std::nullopt;
  out += ':';
  if (rest.starts_with("//")) {
    // An address with an empty path is the same as with "/": "https://h" is "https://h/".
    const size_t end = rest.find_first_of("/?#", 2);
    if (end == std::string_view::npos || rest[end] != '/') {
      const size_t cut = end == std::string_view::npos ? rest.size() : end;
      out += rest.substr(0, cut);
      out += '/';
      out += rest.substr(cut);
      return out;
    }
  }
  out += rest;
  return out;
}

}  // namespace

// The result is a view into `key` and lives no longer than its text. For "plugin:store|get" the
// bar is at 5 once the prefix is gone, which leaves "store".
std::optional<std::string_view> plugin_of(std::string_view key) {
  constexpr std::string_view prefix = "plugin:";
  if (!key.starts_with(prefix)) return std::nullopt;
  key.remove_prefix(prefix.size());
  const size_t bar = key.find('|');
  if (bar == std::string_view::npos || bar == 0) return std::nullopt;
  return key.substr(0, bar);
}

AccessDecision decide_access(const AccessTables& tables, std::string_view key, std::string_view window, bool local) {
  AccessDecision d;
  const auto plugin = plugin_of(key);
  if (!plugin) return d;
  const std::string k(key);
  auto applies = [&](const GrantEntry& g) {
    // An empty window list matches no window, while an empty webview list sets no condition;
    // `window` is compared with both lists.
    return g.local == local && has(g.windows, window) && (g.webviews.empty() || has(g.webviews, window));
  };
  // Refusals come first, so one that applies outweighs every grant; `d` still says not allowed
  // here.
  if (auto denied = tables.denied.find(k); denied != tables.denied.end()) {
    for (const auto& g : denied->second)
      if (applies(g)) return d;
  }
  auto it = tables.allowed.find(k);
  if (it == tables.allowed.end()) return d;
  // There is no early exit: several grants may apply, and their scopes are joined without
  // duplicates.
  for (const auto& g : it->second) {
    if (!applies(g)) continue;
    d.allowed = true;
    if (!g.scope) continue;
    // A scope number without an entry in the table adds no values, yet the grant still admits the
    // call.
    if (auto s = tables.command_scopes.find(*g.scope); s != tables.command_scopes.end()) {
      append(d.scope.command.allow, s->second.allow);
      append(d.scope.command.deny, s->second.deny);
    }
  }
  if (!d.allowed) return d;
  if (auto g = tables.global_scopes.find(std::string(*plugin)); g != tables.global_scopes.end())
    d.scope.global = g->second;
  return d;
}

std::string access_refused_text(std::string_view key, std::string_view window) {
  return std::string(key) + " not allowed for window " + std::string(window);
}

bool url_pattern_match(std::string_view pattern, std::string_view url) {
  auto u = normal_url(url);
  if (!u) return false;
  std::string pat(pattern);
  // Schemes compare without regard to case.
  for (size_t i = 0; i < pat.size() && pat[i] != ':'; ++i) pat[i] = lower(pat[i]);
  return glob(pat, 0, *u, 0);
}

bool url_scope_allows(const ScopeValues& scope, std::string_view url) {
  auto matches = [&](const std::vector<nlohmann::json>& values) {
    for (const auto& v : values) {
      // The order matters: indexing a const object by a missing key is undefined, and get would
      // throw on a value that is not a string.
      if (v.is_object() && v.contains("url") && v["url"].is_string() &&
          url_pattern_match(v["url"].get<std::string>(), url))
        return true;
    }
    return false;
  };
  // A URL that normal_url turns down matches neither list, so the answer is false, as it is with
  // an empty allow list.
  return !matches(scope.deny) && matches(scope.allow);
}

}  // namespace dz::shell
