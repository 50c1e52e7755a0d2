// The platform plugins of the front end: file system (with its path scope), dialogs, clipboard,
// opener, notifications, HTTP and global shortcuts. Pages call them as "plugin:NAME|cmd".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace dz::shell::plugins {

// A path pattern of the file-system scope: `*` matches within one path component, `**` any
// number of components. With `require_literal_leading_dot`, wildcards do not match a component
// that begins with a dot.
struct PathPattern {
  std::string pattern;  // variables already expanded
  bool require_literal_leading_dot = true;
};

class FsScope {
 public:
  // The patterns of a scope's "path" values, their variables expanded for `paths`.
  static FsScope from_scope(const ScopeValues& scope, const AppPaths& paths);
  FsScope(std::vector<PathPattern> allow, std::vector<PathPattern> deny);

  // Relative paths and paths with ".." components are refused before any pattern is tried; the
  // patterns are then matched against the path with its links resolved (all of them, or all but
  // the last component without `follow_last`). A deny match outranks an allow match. Answers the
  // resolved path when it is allowed.
  std::optional<fs::path> resolve(const std::string& path, bool follow_last) const;
  bool allows(const std::string& path) const;

 private:
  bool matches(const std::string& normal_path) const;
  std::vector<PathPattern> allow_;
  std::vector<PathPattern> deny_;
};

// A path with a NUL byte names another file to the system than to the page: refused everywhere.
bool path_has_nul(std::string_view path);

bool glob_path_match(const std::string& pattern, const std::string& path, bool require_literal_leading_dot);

// Expands $APPCONFIG, $APPDATA, $APPLOCALDATA, $APPCACHE, $APPLOG, $HOME, $CONFIG and $DATA at the
// start of a pattern; a pattern whose variable cannot be resolved is dropped (none).
std::optional<std::string> expand_scope_variables(const std::string& pattern, const AppPaths& paths);

void register_fs_plugin(App& app, FsScope scope);
// Message, confirmation, open and save dialogs. When DZ_DIALOG_SCRIPT names a file, dialogs are
// not shown: each one takes the first line of that file (a JSON answer) instead and removes it, for
// end-to-end tests.
void register_dialog_plugin(App& app);
void register_clipboard_plugin(App& app);
// Opens the addresses that `scope` admits ("url" values) with the desktop's default handler.
void register_opener_plugin(App& app, ScopeValues scope);
void register_notification_plugin(App& app);
// System-wide shortcuts as X11 key grabs: "register", "unregister", "unregister_all",
// "is_registered". Each press and release of a registered shortcut reaches the window that
// registered it as the event "global-shortcut" {shortcut, state: "Pressed" | "Released"}; a held
// key gives one press.
void register_global_shortcut_plugin(App& app);

// "plugin:http|...": requests made by the backend for the page, so that the providers and the
// catalogue host are reached without the page's cross-origin rules. `fetch` takes {method, url,
// headers: [[name, value], ...], body?} and answers a request id; `fetch_send` {rid} answers the
// final response's {status, statusText, url, headers} once its head has arrived; `fetch_read_body`
// {rid} answers {chunk, done} with the body text received since the last read (waiting for some);
// `fetch_cancel` ends a request at any stage and `fetch_cancel_body` ends the reading of a body.
// TLS is always verified: the system's authorities plus the extra bundle when one is set.
struct HttpOptions {
  // Read at each request, so that a changed setting applies to the next one.
  std::function<std::optional<fs::path>()> extra_ca_bundle;
  // A request whose connection stays silent this long ends with an error.
  std::chrono::milliseconds silence_limit = std::chrono::seconds(120);
};
void register_http_plugin(App& app, HttpOptions options = {});

// Decodes a byte stream as UTF-8 piece by piece: a character cut between two pieces is held back
// for the next one, ill-formed bytes become U+FFFD, and `finish` turns an unfinished tail into
// U+FFFD as well.
class Utf8StreamDecoder {
 public:
  std::string feed(std::string_view bytes);
  std::string finish();

 private:
  std::string pending_;
};

}  // namespace dz::shell::plugins
