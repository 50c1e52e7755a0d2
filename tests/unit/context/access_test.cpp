// The access-control tables as the program compiles them, and the shell's check of every
// plugin call against them.
#include <gtest/gtest.h>

#include <set>

#include "context/access_tables.hpp"
#include "shell/headless.hpp"
#include "shell/plugins/plugins.hpp"
#include "src/core/dispatch.hpp"

namespace dz {
namespace {

using shell::Json;

const shell::AccessTables& tables() {
  static const shell::AccessTables t = context::access_tables();
  return t;
}

bool allowed(const std::string& key, const std::string& window) {
  return shell::decide_access(tables(), key, window).allowed;
}

constexpr const char* kMain = "main";
constexpr const char* kPrompt = "meeting-prompt";
constexpr const char* kIndicator = "dictation-indicator";

TEST(AccessTables, DecisionsPerWindow) {
  struct Case {
    const char* key;
    bool main, prompt, indicator;
  } cases[] = {
      // The settings store and the file system: the two full windows only.
      {"plugin:store|load", true, true, false},
      {"plugin:store|entries", true, true, false},
      {"plugin:store|get", true, true, false},
      {"plugin:store|set", true, true, false},
      {"plugin:fs|read_text_file", true, true, false},
      {"plugin:fs|write_text_file", true, true, false},
      {"plugin:fs|exists", true, true, false},
      {"plugin:fs|remove", true, true, false},
      // What the indicator's page needs: events, the locale, the path functions.
      {"plugin:event|listen", true, true, true},
      {"plugin:event|unlisten", true, true, true},
      {"plugin:event|emit", true, true, true},
      {"plugin:event|emit_to", true, true, true},
      {"plugin:os|locale", true, true, true},
      {"plugin:path|join", true, true, true},
      {"plugin:path|resolve_directory", true, true, true},
      {"plugin:os|platform", true, true, false},
      // Granted to no window at all.
      {"plugin:os|family", false, false, false},
      {"plugin:os|exe_extension", false, false, false},
      {"plugin:os|hostname", false, false, false},
      {"plugin:image|new", false, false, false},
      {"plugin:image|from_bytes", false, false, false},
      {"plugin:image|from_path", false, false, false},
      {"plugin:image|rgba", false, false, false},
      {"plugin:image|size", false, false, false},
      {"plugin:window-state|filename", false, false, false},
      {"plugin:clipboard-manager|read_text", false, false, false},
      {"plugin:window|label", false, false, false},
      // The rest of the full windows' facilities.
      {"plugin:window-state|restore_state", true, true, false},
      {"plugin:window-state|save_window_state", true, true, false},
      {"plugin:clipboard-manager|write_text", true, true, false},
      {"plugin:window|show", true, true, false},
      {"plugin:window|start_dragging", true, true, false},
      {"plugin:window|set_theme", true, true, false},
      {"plugin:window|intercept_close", true, true, false},
      {"plugin:deep-link|get_current", true, true, false},
      {"plugin:opener|open_url", true, true, false},
      {"plugin:http|fetch", true, true, false},
      {"plugin:process|exit", true, true, false},
      {"plugin:process|relaunch", true, true, false},
      {"plugin:media|register", true, true, false},
      {"plugin:dialog|ask", true, true, false},
      {"plugin:autostart|enable", true, true, false},
      {"plugin:global-shortcut|register", true, true, false},
      {"plugin:app|version", true, true, false},
      {"plugin:webview|print", true, true, false},
      // Malformed keys and unknown plugins.
      {"plugin:store", false, false, false},
      {"plugin:|get", false, false, false},
      {"plugin:nope|x", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed(c.key, kMain), c.main) << c.key << " from main";
    EXPECT_EQ(allowed(c.key, kPrompt), c.prompt) << c.key << " from the meeting prompt";
    EXPECT_EQ(allowed(c.key, kIndicator), c.indicator) << c.key << " from the indicator";
    // Labels are exact: another window, or a label that differs in case, gets nothing.
    EXPECT_FALSE(allowed(c.key, "settings")) << c.key;
    EXPECT_FALSE(allowed(c.key, "Main")) << c.key;
  }
}

TEST(AccessTables, MeetingPromptHasExactlyTheMainWindowsGrants) {
  for (const auto& [key, grants] : tables().allowed) {
    const auto m = shell::decide_access(tables(), key, kMain);
    const auto p = shell::decide_access(tables(), key, kPrompt);
    EXPECT_EQ(m.allowed, p.allowed) << key;
    EXPECT_EQ(m.scope.command, p.scope.command) << key;
    EXPECT_EQ(m.scope.global, p.scope.global) << key;
  }
}

TEST(AccessTables, TheIndicatorGetsItsThirteenCommandsAndNoMore) {
  std::set<std::string> granted;
  for (const auto& [key, grants] : tables().allowed)
    if (allowed(key, kIndicator)) granted.insert(key);
  const std::set<std::string> expected = {
      "plugin:event|emit",
      "plugin:event|emit_to",
      "plugin:event|listen",
      "plugin:event|unlisten",
      "plugin:os|locale",
      "plugin:path|basename",
      "plugin:path|dirname",
      "plugin:path|extname",
      "plugin:path|is_absolute",
      "plugin:path|join",
      "plugin:path|normalize",
      "plugin:path|resolve",
      "plugin:path|resolve_directory",
  };
  EXPECT_EQ(granted, expected);
}

TEST(AccessTables, EveryGrantIsForTheApplicationsOwnPagesAndNamesAPluginCommand) {
  for (const auto& [key, grants] : tables().allowed) {
    EXPECT_TRUE(shell::plugin_of(key).has_value()) << key;
    for (const auto& g : grants) {
      EXPECT_TRUE(g.local) << key;
      EXPECT_TRUE(g.webviews.empty()) << key;
      if (g.scope) {
        EXPECT_TRUE(tables().command_scopes.contains(*g.scope)) << key << " names scope " << *g.scope;
      }
    }
  }
  EXPECT_TRUE(tables().denied.empty());
  // A remote page is granted nothing, not even from the main window.
  EXPECT_FALSE(shell::decide_access(tables(), "plugin:event|listen", kMain, false).allowed);
}

TEST(AccessScopes, HttpRequestsMayGoToAnyAddress) {
  const auto d = shell::decide_access(tables(), "plugin:http|fetch", kMain);
  ASSERT_TRUE(d.allowed);
  ASSERT_FALSE(d.scope.command.allow.empty());
  for (const char* url : {"http://127.0.0.1:8178/v1/audio/transcriptions", "https://api.provider.test/v1/chat",
                          "https://catalogue.test/models.json?x=1", "http://[::1]:11434/api/tags", "https://host.test",
                          "https://host.test?q=1"})
    EXPECT_TRUE(shell::url_scope_allows(d.scope.command, url)) << url;
  for (const char* url : {"", "no-scheme", "https://", "http:/"})
    EXPECT_FALSE(shell::url_scope_allows(d.scope.command, url)) << url;
  for (const char* key : {"plugin:http|fetch_cancel", "plugin:http|fetch_send", "plugin:http|fetch_read_body",
                          "plugin:http|fetch_cancel_body"})
    EXPECT_EQ(shell::decide_access(tables(), key, kMain).scope.command, d.scope.command) << key;
}

TEST(AccessScopes, TheFileSystemReachesEveryPathTheUserCan) {
  const auto d = shell::decide_access(tables(), "plugin:fs|read_text_file", kMain);
  ASSERT_TRUE(d.allowed);
  EXPECT_TRUE(d.scope.command.allow.empty()) << "file-system commands carry no command scope";
  shell::AppPaths paths;
  paths.config_dir = "/home/u/.config/com.dividavido.zavozaduzo";
  const auto scope = shell::plugins::FsScope::from_scope(d.scope.global, paths);
  for (const char* path : {"/home/u/.claude/skills/x/SKILL.md", "/media/usb/talk.wav", "/home/u/.config/x/y"})
    EXPECT_TRUE(scope.allows(path)) << path;
  EXPECT_FALSE(scope.allows("relative/path"));
  EXPECT_FALSE(scope.allows("/home/u/../etc/passwd"));
}

// The app object applies the tables: a refused call never reaches the command, an admitted one
// runs with its scopes, and the application's own commands are never looked up.
TEST(AccessEnforcement, TheShellChecksEveryPluginCallBeforeItRuns) {
  auto host = std::make_unique<shell::HeadlessHost>();
  shell::App app(std::move(host), shell::AppPaths{});
  app.set_access_tables(std::make_shared<const shell::AccessTables>(tables()));
  std::vector<std::string> ran;
  std::optional<shell::CallScope> seen;
  for (const char* name : {"get", "entries"})
    app.add_plugin_command("store", name, [&ran](shell::App&, const shell::InvocationPtr& call) {
      ran.push_back(call->command() + " from " + call->window());
      call->resolve(Json());
    });
  app.add_plugin_command("opener", "open_url", [&](shell::App&, const shell::InvocationPtr& call) {
    if (call->scope()) seen = *call->scope();
    call->resolve(Json());
  });
  app.add_plugin_command("window-state", "filename", [&ran](shell::App&, const shell::InvocationPtr& call) {
    ran.push_back(call->command());
    call->resolve(Json("window-state.json"));
  });

  struct Case {
    const char* command;
    const char* window;
    bool ok;
  } cases[] = {
      {"plugin:store|get", kMain, true},
      {"plugin:store|entries", kPrompt, true},
      {"plugin:store|get", kIndicator, false},
      {"plugin:store|entries", kIndicator, false},
      {"plugin:window-state|filename", kMain, false},
      {"plugin:window-state|filename", kIndicator, false},
  };
  for (const auto& c : cases) {
    ran.clear();
    auto r = shell::call(app, c.command, {{"key", "x"}}, c.window);
    EXPECT_EQ(r.ok, c.ok) << c.command << " from " << c.window << ": " << r.value;
    EXPECT_EQ(ran.size(), c.ok ? 1u : 0u) << c.command << " from " << c.window;
    if (!c.ok) {
      EXPECT_EQ(r.value, Json(std::string(c.command) + " not allowed for window " + c.window));
    }
  }

  ASSERT_TRUE(shell::call(app, "plugin:opener|open_url", {{"url", "https://x.test"}}, kMain).ok);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->global, tables().global_scopes.at("opener"));
}

TEST(AccessEnforcement, EveryApplicationCommandIsAdmittedFromEveryWindow) {
  auto host = std::make_unique<shell::HeadlessHost>();
  shell::App app(std::move(host), shell::AppPaths{});
  app.set_access_tables(std::make_shared<const shell::AccessTables>(tables()));
  // The real command names, answered by a recorder instead of their bodies.
  std::vector<std::string> reached;
  app.set_dispatcher([&reached](shell::App&, const shell::InvocationPtr& call) {
    reached.push_back(call->command());
    call->resolve(Json());
    return true;
  });
  const auto names = cmd::CommandTable::global().names();
  ASSERT_FALSE(names.empty());
  for (const char* window : {kMain, kPrompt, kIndicator}) {
    reached.clear();
    for (const auto& name : names) {
      EXPECT_FALSE(tables().allowed.contains(name)) << name << " is an application command";
      auto r = shell::call(app, name, Json::object(), window);
      EXPECT_TRUE(r.ok) << name << " from " << window << ": " << r.value;
    }
    EXPECT_EQ(reached, names) << window;
  }
}

TEST(AccessEnforcement, ADenialOutranksAGrant) {
  shell::AccessTables t;
  t.allowed["plugin:store|get"] = {shell::GrantEntry{{"main", "other"}, {}, std::nullopt, true}};
  t.denied["plugin:store|get"] = {shell::GrantEntry{{"other"}, {}, std::nullopt, true}};
  EXPECT_TRUE(shell::decide_access(t, "plugin:store|get", "main").allowed);
  EXPECT_FALSE(shell::decide_access(t, "plugin:store|get", "other").allowed);
}

}  // namespace
}  // namespace dz
