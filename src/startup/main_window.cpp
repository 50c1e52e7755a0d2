#include "src/startup/main_window.hpp"

#include <glib.h>

#include <algorithm>
#include <array>

#include "platform/fonts.hpp"
#include "platform/log.hpp"
#include "src/core/app_info.hpp"
#include "src/core/error.hpp"
#include "src/core/show_main_window.hpp"
#include "src/settings/config.hpp"
#include "src/startup/command_line_action.hpp"

namespace dz {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = char(g_ascii_tolower(c));
  return s;
}

struct ParsedUrl {
  std::string scheme;
  std::string host;  // empty when none
  int port = -1;
  std::string path;
};

std::optional<ParsedUrl> parse_url(std::string_view url) {
  const std::string text(url);
  GUri* u = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (u == nullptr) return std::nullopt;
  ParsedUrl p;
  p.scheme = lower(g_uri_get_scheme(u) ? g_uri_get_scheme(u) : "");
  p.host = lower(g_uri_get_host(u) ? g_uri_get_host(u) : "");
  p.port = g_uri_get_port(u);
  p.path = g_uri_get_path(u) ? g_uri_get_path(u) : "";
  g_uri_unref(u);
  if (p.port < 0 && p.scheme == "http") p.port = 80;
  if (p.port < 0 && p.scheme == "https") p.port = 443;
  return p;
}

}  // namespace

shell::WindowSpec main_window_spec(const std::vector<std::string>& launch_args) {
  shell::WindowSpec spec;
  spec.label = "main";
  spec.url = "index.html";
  spec.title = std::string(app_info::kProductName);
  spec.width = 1180;
  spec.height = 760;
  spec.min_width = 900;
  spec.min_height = 620;
  spec.visible = !(launch_args.size() == 1 && launch_args[0] == "--hidden");
  return spec;
}

std::optional<std::string> saved_theme(const shell::App& app) {
  auto store = open_config_store(app);
  if (!store) return std::nullopt;
  const auto theme = (*store)->get("general.theme");
  if (!theme || !theme->is_string()) return std::nullopt;
  const auto name = theme->get<std::string>();
  if (name != "light" && name != "dark") return std::nullopt;
  return name;
}

std::span<const std::string> ui_font_families() {
  static const std::vector<std::string> families = {"system-ui", "-apple-system",  "Segoe UI", "Roboto",
                                                    "Noto Sans", "Helvetica Neue", "Arial",    "sans-serif"};
  return families;
}

namespace {

// The families the web view would look up and refuse before the one it draws with, dropped: it
// looks each of them up again for every size and weight the page lays text out in, tens of
// milliseconds of the first frame where the list's first names are not installed. Looked up once.
const std::vector<std::string>& drawn_ui_font() {
  static const std::vector<std::string> drawn = [] {
    const auto all = ui_font_families();
    const std::size_t first = platform::first_drawn_family(all);
    // None drawn: the whole list, as the page has it.
    return first < all.size() ? std::vector<std::string>(all.begin() + long(first), all.end())
                              : std::vector<std::string>(all.begin(), all.end());
  }();
  return drawn;
}

}  // namespace

std::optional<std::string> page_boot_json(const shell::App& app, const std::string& window) {
  shell::Json boot{{"uiFont", drawn_ui_font()}};
  auto tables = app.access_tables();
  if (tables && shell::decide_access(*tables, "plugin:store|entries", window).allowed) {
    if (auto store = open_config_store(app)) boot["settings"] = (*store)->entries();
  }
  std::string text = boot.dump(-1, ' ', false, shell::Json::error_handler_t::replace);
  // Inside a script element "</script>" would end it; "<" occurs only within JSON strings.
  std::string out;
  out.reserve(text.size());
  for (char c : text) out += c == '<' ? std::string("\\u003c") : std::string(1, c);
  return out;
}

bool is_app_origin(std::string_view url, std::optional<std::string_view> base) {
  auto u = parse_url(url);
  if (!u) return false;
  if (u->scheme == "app" && u->host == "localhost") return true;
  if (u->scheme == "about" && u->host.empty()) return u->path == "blank";
  if (!base) return false;
  auto b = parse_url(*base);
  // Opaque origins (no host) equal only themselves, which two parses never are.
  if (!b || u->host.empty() || b->host.empty()) return false;
  return u->scheme == b->scheme && u->host == b->host && u->port == b->port;
}

bool navigation_guard(std::string_view url) {
  const bool allowed = is_app_origin(url);
  if (!allowed) {
    auto u = parse_url(url);
    DZ_WARN("dividavido_zavozaduzo::setup", "blocked navigation to {}://{}", u ? u->scheme : std::string(),
            u ? u->host : std::string());
  }
  return allowed;
}

void on_second_instance(shell::App& app, const std::vector<std::string>& argv, const std::string& cwd) {
  std::string list = "[";
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) list += ", ";
    list += shell::Json(argv[i]).dump();
  }
  list += "]";
  DZ_DEBUG("dividavido_zavozaduzo", "{}, {}, {}", app_info::kProductName, list, cwd);
  // A desktop shortcut's action: the user works elsewhere, so the window stays where it is.
  if (auto action = parse_command_line_action({argv.begin() + std::min<size_t>(argv.size(), 1), argv.end()})) {
    if (*action) run_command_line_action(app, **action);
    return;
  }
  show_main_window(app);
  app.emit("single-instance", shell::Json(argv));
}

}  // namespace dz
