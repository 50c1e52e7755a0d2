// Capture: the client, the opt-out rules, the identifiers and the queue.
#include "src/analytics/analytics.hpp"

#include <glib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

#include "platform/log.hpp"
#include "shell/plugins/curl_setup.hpp"
#include "src/analytics/allowlist.hpp"
#include "src/analytics/client.hpp"
#include "src/analytics/scrub.hpp"
#include "src/analytics/session.hpp"
#include "src/core/app_info.hpp"
#include "src/core/dispatch.hpp"
#include "src/settings/config.hpp"

namespace dz {
namespace analytics {
namespace {

constexpr const char* kAnalyticsTarget = "dividavido_zavozaduzo::analytics";
constexpr const char* kEnabledKey = "analytics_enabled";
constexpr const char* kInstallIdKey = "analytics_install_id";

// Published by start_analytics, client first and application second, so a reader can briefly find
// a client while the application is still null. Code that needs both must test both.
std::atomic<AnalyticsClient*> g_client{nullptr};
std::atomic<shell::App*> g_app{nullptr};

// Guards g_install_id. It is held just to read or fill the cache, never while the settings store
// is opened or saved.
std::mutex g_install_lock;
std::optional<std::string> g_install_id;

std::mutex g_clock_lock;
std::function<std::chrono::system_clock::time_point()> g_clock;

std::chrono::system_clock::time_point now() {
  // The replacement clock runs with the lock held, so it must not call set_clock_for_tests itself.
  std::lock_guard lock(g_clock_lock);
  return g_clock ? g_clock() : std::chrono::system_clock::now();
}

// A random (version 4) UUID, lower case with hyphens.
std::string new_uuid_v4() {
  // The returned std::string is a copy, made before g_autofree releases GLib's buffer.
  g_autofree gchar* id = g_uuid_string_random();
  return id;
}

// Stands in for the install identifier while the settings cannot hold one.
const std::string& init_session_uuid() {
  // Made once per process, so all events that fall back to it carry the same identifier.
  static const std::string id = new_uuid_v4();
  return id;
}

// First writer wins: concurrent first events all report the value that got in.
std::string fill_install_cache(std::string id) {
  std::lock_guard lock(g_install_lock);
  if (!g_install_id) g_install_id = std::move(id);
  return *g_install_id;
}

// Gives the first line that starts with the key and "=", less one pair of matching quotes:
// VERSION_ID="24.04" gives 24.04. The "=" keeps a search for VERSION from stopping at VERSION_ID.
// Escapes inside the quotes stay as written.
std::optional<std::string> os_release_value(const std::string& key) {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key + "=")) continue;
    std::string v = line.substr(key.size() + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

}  // namespace

AnalyticsClient* client() { return g_client.load(); }
shell::App* client_app() { return g_app.load(); }

std::string locale_tag(const std::string& posix_locale) {
  // Cutting at the first "." or "@" comes before the comparison, so "C.UTF-8" becomes "C" and then
  // "en-US", and "de_DE@euro" becomes "de-DE".
  std::string tag = posix_locale.substr(0, posix_locale.find_first_of(".@"));
  if (tag.empty() || tag == "C" || tag == "POSIX") return "en-US";
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

SystemInfo system_info(const shell::App& app) {
  SystemInfo s;
  s.app_version = std::string(app_info::kVersion);
  s.os_name = os_release_value("NAME").value_or("Linux");
  s.os_version = os_release_value("VERSION_ID").value_or("");
  std::string locale;
  // The usual POSIX precedence: LC_ALL overrides the category variable, which overrides LANG. A
  // variable set to an empty string counts as unset.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') {
      locale = v;
      break;
    }
  }
  s.locale = locale_tag(locale);
  if (auto info = app.state<WebviewInfo>()) s.engine_version = info->version;
  return s;
}

void set_clock_for_tests(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lock(g_clock_lock);
  g_clock = std::move(clock);
}

void reset_for_tests() {
  // The client is deleted without taking its locks, so no capture or flush may still be running.
  if (AnalyticsClient* c = g_client.exchange(nullptr)) {
    if (c->http != nullptr) curl_easy_cleanup(c->http);
    delete c;
  }
  g_app.store(nullptr);
  std::lock_guard lock(g_install_lock);
  g_install_id.reset();
}

std::vector<nlohmann::json> queued_events_for_tests() {
  AnalyticsClient* c = client();
  if (c == nullptr) return {};
  std::lock_guard lock(c->queue_lock);
  return {c->queue.begin(), c->queue.end()};
}

}  // namespace analytics

using analytics::kAnalyticsTarget;

void start_analytics(shell::App& app, const AnalyticsSettings& settings) {
  // A quick way out for repeated calls; between two calls at the same moment the compare-exchange
  // below decides.
  if (settings.key.empty() || settings.url.empty() || analytics::client() != nullptr) return;
  shell::plugins::init_curl_once();
  auto* c = new analytics::AnalyticsClient;
  c->url = settings.url;
  c->key = settings.key;
  c->system = analytics::system_info(app);
  // This may be null. Events are still queued then, and delivery reports each batch as not sent.
  c->http = curl_easy_init();
  analytics::AnalyticsClient* none = nullptr;
  // The client lives as long as the process: the exit flush may still use it while the
  // process ends.
  if (!analytics::g_client.compare_exchange_strong(none, c)) {
    // Another call published its client first. This one was never visible to other threads, so it
    // can be destroyed at once.
    curl_easy_cleanup(c->http);
    delete c;
    return;
  }
  // Only the address is kept, so the application must outlive every flush.
  analytics::g_app.store(&app);
}

bool has_analytics_client() { return analytics::client() != nullptr; }

// The environment is asked first and can only switch analytics off, whatever the setting says.
// Settings that cannot be opened also count as off.
bool is_analytics_enabled(const shell::App& app) {
  if (!analytics::environment_allows_analytics()) return false;
  auto store = open_config_store(app);
  if (!store) return false;
  auto v = (*store)->get(analytics::kEnabledKey);
  // An absent value means on, but a present value that is not a boolean, such as the string
  // "true", means off.
  return !v || (v->is_boolean() && v->get<bool>());
}

// Looks in the cache, then in the settings, and only then makes a new identifier. An identifier
// enters the cache once it has been read from the store or saved, so the cached value is the one
// the settings hold.
std::string resolve_install_id(const shell::App& app) {
  const auto cached = [] {
    std::lock_guard lock(analytics::g_install_lock);
    return analytics::g_install_id;
  };
  if (auto id = cached()) return *id;
  // One first event at a time reads, makes and saves the identifier: two making their own would
  // leave the file holding another one than the events report.
  static std::mutex first;
  std::lock_guard once(first);
  // Looks again, because another caller may have filled the cache while this one waited for the
  // lock.
  if (auto id = cached()) return *id;
  auto store = open_config_store(app);
  if (!store) return analytics::init_session_uuid();
  // A stored value that is empty or not a string is passed over and replaced by a new identifier.
  if (auto v = (*store)->get(analytics::kInstallIdKey); v && v->is_string() && !v->get<std::string>().empty())
    return analytics::fill_install_cache(v->get<std::string>());
  std::string id = analytics::new_uuid_v4();
  (*store)->set(analytics::kInstallIdKey, id);
  // Saves at once instead of waiting for the autosave, since the result decides whether the
  // identifier may be cached. After a failure the key is taken out again, so a later event does
  // not read an identifier that never reached the file.
  if (auto saved = (*store)->save(); !saved) {
    (*store)->remove(analytics::kInstallIdKey);
    DZ_DEBUG(kAnalyticsTarget, "analytics install id could not be persisted: {}", saved.error().chain(": "));
    return analytics::init_session_uuid();
  }
  return analytics::fill_install_cache(std::move(id));
}

void track_event(shell::App& app, std::string_view name, nlohmann::json props) {
  analytics::AnalyticsClient* c = analytics::client();
  if (c == nullptr) {
    DZ_DEBUG(kAnalyticsTarget, "analytics event '{}' dropped: no Aptabase key in this build", name);
    return;
  }
  try {
    // Asked before anything is built, so an event refused here never causes an install identifier
    // to be made.
    if (!is_analytics_enabled(app)) return;
    nlohmann::json p = props.is_object() ? std::move(props) : nlohmann::json::object();
    // Scrubbed here, so nothing unscrubbed is held past this call.
    if (auto it = p.find("error_message"); it != p.end() && it->is_string())
      *it = analytics::sanitize_error_message(it->get<std::string>());
    if (!p.contains("app_commit")) p["app_commit"] = std::string(app_info::kCommitHash);
    const std::string install_id = resolve_install_id(app);
    // A value given by the caller stays in the properties, but the session identifier below is
    // computed from the resolved one.
    if (!p.contains("install_id")) p["install_id"] = install_id;
    DZ_TRACE(kAnalyticsTarget, "analytics event '{}' queued", name);

    // Read once, so the timestamp and the session identifier rest on the same instant.
    const auto at = analytics::now();
    nlohmann::json event = {
        {"timestamp", analytics::format_timestamp(at)},
        {"sessionId", analytics::compute_session_id(install_id, c->key, at)},
        {"eventName", std::string(name)},
        {"systemProps",
         {{"isDebug", false},
          {"osName", c->system.os_name},
          {"osVersion", c->system.os_version},
          {"locale", c->system.locale},
          {"engineName", analytics::kEngineName},
          {"engineVersion", c->system.engine_version},
          {"appVersion", c->system.app_version},
          {"sdkVersion", analytics::kSdkVersion}}},
        {"props", std::move(p)},
    };
    // Taken only after the event is complete, so a flush or another capture waits just for the
    // append and the trim. With 1000 events queued, one more pushes out the oldest.
    std::lock_guard lock(c->queue_lock);
    c->queue.push_back(std::move(event));
    while (c->queue.size() > analytics::kQueueLimit) c->queue.pop_front();
  } catch (const std::exception& e) {
    DZ_DEBUG(kAnalyticsTarget, "analytics event '{}' dropped: {}", name, e.what());
  }
}

DZ_COMMANDS(register_analytics_commands) {
  // The page gets null whether the event was recorded or dropped, so the reply does not tell it
  // which.
  table.sync("track_analytics_event", [](cmd::App& app, const cmd::Args& args, const shell::Invocation&) -> cmd::Reply {
    DZ_ARG(name, std::string, "name");
    DZ_OPT_ARG(props, cmd::Json, "props");
    // Absent properties become JSON null, which the filter turns into an empty object for an
    // allowed event.
    auto kept = analytics::filter_webview_event(name, props.value_or(cmd::Json(nullptr)));
    if (!kept) {
      DZ_DEBUG(kAnalyticsTarget, "analytics event from the webview dropped: not on the allowlist");
      return cmd::Json(nullptr);
    }
    track_event(app, name, std::move(*kept));
    return cmd::Json(nullptr);
  });
}

}  // namespace dz
