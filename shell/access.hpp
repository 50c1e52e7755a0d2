// Which window may call which plugin command ("plugin:NAME|cmd"), and within which scopes. The
// tables are compiled into the program; the app object checks every plugin call against them
// before the command runs. The application's own commands are not in them.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::shell {

// Scope values are small objects: {"url": ...} or {"path": ..., "requireLiteralLeadingDot": ...}.
struct ScopeValues {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
  bool operator==(const ScopeValues&) const = default;
};

struct GrantEntry {
  std::vector<std::string> windows;   // exact labels
  std::vector<std::string> webviews;  // exact labels; empty: the window label decides
  std::optional<uint32_t> scope;      // a key of the command-scope table
  bool local = true;                  // granted to the application's own pages only
};

struct AccessTables {
  std::map<std::string, std::vector<GrantEntry>> allowed;  // command key -> grants
  std::map<std::string, std::vector<GrantEntry>> denied;   // command key -> refusals
  std::map<uint32_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues> global_scopes;  // plugin name -> values for all its commands
};

// What an admitted call runs with: the scopes of the grants that admitted it, then the plugin's
// global scope. A deny value outranks an allow value.
struct CallScope {
  ScopeValues command;
  ScopeValues global;
};

struct AccessDecision {
  bool allowed = false;
  CallScope scope;
};

// "plugin:store|get" -> "store"; none for a key that is not a plugin command.
std::optional<std::string_view> plugin_of(std::string_view command_key);

// Decides a plugin call from `window` (a page of the application itself when `local`).
AccessDecision decide_access(const AccessTables& tables, std::string_view command_key, std::string_view window,
                             bool local = true);

// The refusal text a page sees.
std::string access_refused_text(std::string_view command_key, std::string_view window);

// A URL scope pattern: the scheme is compared without regard to case, `*` stands for one or
// more characters and `**` for any run of characters, empty included.
bool url_pattern_match(std::string_view pattern, std::string_view url);
// True when some allow value's "url" matches and no deny value's does.
bool url_scope_allows(const ScopeValues& scope, std::string_view url);

}  // namespace dz::shell
