/*
 * Registers the commands that pages call, grouped by plugin name, and answers them through the
 * invocation they arrive with. Handlers read their arguments from the call, then work through the
 * App, its Host or values captured at registration, and report a failure by rejecting with its
 * message. The store commands share one store, opened on first use under a mutex. Window commands
 * act on the calling window unless the page gives a label. Handlers run long after registration,
 * so what they capture has to outlive the register function.
 */
#include "shell/core_plugins.hpp"

#include <glib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/paths.hpp"
#include "shell/window_state.hpp"

namespace dz::shell {

namespace {

using Call = const InvocationPtr&;

// Reads a string argument, or rejects the call.
std::optional<std::string> text_arg(Call call, const char* key, bool required = true) {
  const Json& a = call->args();
  // Arguments that are not an object count as an object without the key, and a key set to null
  // counts as missing.
  auto it = a.is_object() ? a.find(key) : a.end();
  if (it == a.end() || it->is_null()) {
    // For a required key, an empty result means the call has been answered already: the caller
    // must return without resolving or rejecting it.
    if (required) call->reject(Json(std::string("missing required key ") + key));
    return std::nullopt;
  }
  if (!it->is_string()) {
    call->reject(Json(std::string("invalid type for ") + key + ": expected a string"));
    return std::nullopt;
  }
  return it->get<std::string>();
}

// The window a call addresses: its "label" argument, else the calling window.
std::string target_window(Call call) {
  const Json& a = call->args();
  if (a.is_object()) {
    // A label that is not a string is ignored, and the calling window is used.
    if (auto it = a.find("label"); it != a.end() && it->is_string()) return it->get<std::string>();
  }
  return call->window();
}

void answer(Call call, const Result<>& r) {
  // Success carries no value, so the page gets null.
  if (r)
    call->resolve(Json());
  else
    call->reject(Json(r.error().message()));
}

}  // namespace

void register_event_plugin(App& app) {
  app.add_plugin_command("event", "listen", [](App& a, Call call) {
    auto event = text_arg(call, "event");
    if (!event) return;
    // The window comes from the call and not from an argument, so a page changes only its own
    // listening.
    a.host().page_listen(call->window(), *event, true);
    call->resolve(Json());
  });
  app.add_plugin_command("event", "unlisten", [](App& a, Call call) {
    auto event = text_arg(call, "event");
    if (!event) return;
    // The bridge script sends one unlisten for each listener it removes, so a page with two
    // listeners for the same event sends listen twice and unlisten twice.
    a.host().page_listen(call->window(), *event, false);
    call->resolve(Json());
  });
  app.add_plugin_command("event", "emit", [](App& a, Call call) {
    auto event = text_arg(call, "event");
    if (!event) return;
    // value() throws on anything but an object; text_arg has found a key by now, so the arguments
    // are one. A missing payload is sent as null.
    a.page_event(*event, call->args().value("payload", Json()));
    call->resolve(Json());
  });
  app.add_plugin_command("event", "emit_to", [](App& a, Call call) {
    auto event = text_arg(call, "event");
    if (!event) return;
    auto target = text_arg(call, "target");
    if (!target) return;
    a.emit_to(*target, *event, call->args().value("payload", Json()));
    call->resolve(Json());
  });
}

void register_store_plugin(App& app, std::string file_name,
                           std::function<Result<std::shared_ptr<Store>>()> open_store) {
  // Held by a shared pointer that the handlers capture, so the mutex and the store live on after
  // this function returns.
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<Store> store;
    std::function<Result<std::shared_ptr<Store>>()> open;
    std::string file_name;
  };
  auto shared = std::make_shared<Shared>();
  shared->open = std::move(open_store);
  shared->file_name = std::move(file_name);

  // Opens on first use and hooks the change notifications once.
  auto store_for = [shared](App& a, Call call) -> std::shared_ptr<Store> {
    // Pages may name the store; only the application's own settings file is served.
    if (auto p = text_arg(call, "path", false); p && *p != shared->file_name) {
      call->reject(Json("store not found: " + *p));
      return nullptr;
    }
    // The lock covers both the opening and the hooking, so two first calls at once cannot open the
    // store twice or report each change twice. A failed open leaves the pointer null, and the next
    // call tries again.
    std::lock_guard lock(shared->mutex);
    if (!shared->store) {
      auto s = shared->open();
      if (!s) {
        call->reject(Json(s.error().message()));
        return nullptr;
      }
      shared->store = *s;
      // The callback keeps a bare pointer, so the App must live as long as the store can report
      // changes.
      App* app_ptr = &a;
      const std::string name = shared->file_name;
      shared->store->on_change(
          [app_ptr, name](const std::optional<std::string>& key, const std::optional<Json>& value) {
            // "exists" tells a stored null from a missing value: both send a null value, but only
            // the stored one has "exists" true. A change that names no key sends a null key.
            app_ptr->emit("store://change", Json{{"path", name},
                                                 {"key", key ? Json(*key) : Json()},
                                                 {"value", value ? *value : Json()},
                                                 {"exists", value.has_value()}});
          });
    }
    return shared->store;
  };

  auto add = [&](const char* name, std::function<void(Store&, Call)> fn) {
    // The handler copies store_for and fn, which end with the registration. A null store means the
    // call was rejected, so fn is not run.
    app.add_plugin_command("store", name, [store_for, fn](App& a, Call call) {
      if (auto s = store_for(a, call)) fn(*s, call);
    });
  };
  // Nothing is left to do here: the store has been opened by the time this runs, and a failure to
  // open has rejected the call.
  add("load", [](Store&, Call call) { call->resolve(Json()); });
  add("get", [](Store& s, Call call) {
    auto key = text_arg(call, "key");
    if (!key) return;
    auto v = s.get(*key);
    // Answers a pair of value and found flag: a stored null gives [null, true], an unknown key
    // [null, false].
    call->resolve(Json::array({v ? *v : Json(), v.has_value()}));
  });
  add("set", [](Store& s, Call call) {
    auto key = text_arg(call, "key");
    if (!key) return;
    // A call without "value" stores null under the key instead of being rejected.
    s.set(*key, call->args().value("value", Json()));
    call->resolve(Json());
  });
  add("has", [](Store& s, Call call) {
    auto key = text_arg(call, "key");
    if (!key) return;
    call->resolve(Json(s.has(*key)));
  });
  add("delete", [](Store& s, Call call) {
    auto key = text_arg(call, "key");
    if (!key) return;
    call->resolve(Json(s.remove(*key)));
  });
  add("clear", [](Store& s, Call call) {
    s.clear();
    call->resolve(Json());
  });
  add("keys", [](Store& s, Call call) { call->resolve(Json(s.keys())); });
  add("entries", [](Store& s, Call call) {
    Json out = Json::array();
    // Kept in a local so that both iterators of the loop belong to the same object. Entries
    // {"a":1,"b":2} are answered as [["a",1],["b",2]].
    const Json all = s.entries();
    for (auto it = all.begin(); it != all.end(); ++it) out.push_back(Json::array({it.key(), it.value()}));
    call->resolve(out);
  });
  add("length", [](Store& s, Call call) { call->resolve(Json(s.size())); });
  add("save", [](Store& s, Call call) { answer(call, s.save()); });
  add("reload", [](Store& s, Call call) { answer(call, s.reload()); });
}

void register_window_plugin(App& app) {
  struct Op {
    const char* name;
    WindowOp op;
  };
  for (const Op& o :
       {Op{"show", WindowOp::Show}, Op{"hide", WindowOp::Hide}, Op{"set_focus", WindowOp::Focus},
        Op{"unminimize", WindowOp::Unminimize}, Op{"minimize", WindowOp::Minimize}, Op{"maximize", WindowOp::Maximize},
        Op{"unmaximize", WindowOp::Unmaximize}, Op{"close", WindowOp::Close}, Op{"destroy", WindowOp::Destroy}}) {
    // Copied for the handler, as the list the loop walks is gone once registration ends. A further
    // operation without arguments of its own needs just another row in the list.
    const WindowOp op = o.op;
    app.add_plugin_command("window", o.name,
                           [op](App& a, Call call) { answer(call, a.host().window_op(target_window(call), op)); });
  }
  app.add_plugin_command("window", "is_visible", [](App& a, Call call) {
    auto v = a.host().window_visible(target_window(call));
    // This asks whether the query worked, not whether the window is visible: a hidden window is a
    // success that holds false.
    if (v)
      call->resolve(Json(*v));
    else
      call->reject(Json(v.error().message()));
  });
  app.add_plugin_command("window", "theme", [](App& a, Call call) {
    auto t = a.host().window_theme(target_window(call));
    if (t)
      call->resolve(Json(*t));
    else
      call->reject(Json(t.error().message()));
  });
  app.add_plugin_command("window", "set_theme", [](App& a, Call call) {
    const Json& args = call->args();
    std::optional<std::string> theme;
    // A missing theme and a null one both leave the optional empty, which the host receives as no
    // chosen theme.
    if (args.is_object() && args.contains("theme") && !args["theme"].is_null()) {
      const Json& t = args["theme"];
      // The comparison is exact, so "Dark" is rejected like a number would be.
      if (!t.is_string() || (t != "light" && t != "dark")) {
        call->reject(Json("invalid theme: expected \"light\", \"dark\" or null"));
        return;
      }
      theme = t.get<std::string>();
    }
    answer(call, a.host().set_window_theme(target_window(call), theme));
  });
  app.add_plugin_command("window", "intercept_close", [](App& a, Call call) {
    const Json& args = call->args();
    // An object without "enabled" turns interception on, while arguments that are not an object
    // turn it off.
    const bool on = args.is_object() && args.value("enabled", true);
    answer(call, a.host().set_close_intercept(target_window(call), on));
  });
  // Answers with the caller's own label and ignores a "label" argument, unlike the commands that
  // use target_window.
  app.add_plugin_command("window", "label", [](App&, Call call) { call->resolve(Json(call->window())); });
}

void register_app_plugin(App& app, std::string name, std::string version) {
  app.add_plugin_command("app", "name", [name](App&, Call call) { call->resolve(Json(name)); });
  app.add_plugin_command("app", "version", [version](App&, Call call) { call->resolve(Json(version)); });
}

void register_path_plugin(App& app) {
  app.add_plugin_command("path", "resolve_directory", [](App& a, Call call) {
    auto dir = text_arg(call, "directory");
    if (!dir) return;
    const AppPaths& p = a.paths();
    std::optional<fs::path> base;
    auto special = [](GUserDirectory d) -> std::optional<fs::path> {
      // GLib returns null for a directory that is not set up, and a path must not be built from
      // null.
      const char* s = g_get_user_special_dir(d);
      return s ? std::optional<fs::path>(s) : std::nullopt;
    };
    // Without HOME, the name "home" fails its condition, matches no later branch and ends as an
    // unknown path.
    auto home = platform::env("HOME");
    if (*dir == "appConfig" || *dir == "appData")
      base = p.config_dir;
    else if (*dir == "appLocalData")
      base = p.local_data_dir;
    else if (*dir == "appCache")
      base = p.cache_dir;
    else if (*dir == "appLog")
      base = p.config_dir;
    else if (*dir == "resource")
      base = p.resource_dir;
    else if (*dir == "home" && home)
      base = fs::path(*home);
    else if (*dir == "temp")
      base = fs::temp_directory_path();
    else if (*dir == "download")
      base = special(G_USER_DIRECTORY_DOWNLOAD);
    else if (*dir == "document")
      base = special(G_USER_DIRECTORY_DOCUMENTS);
    else if (*dir == "desktop")
      base = special(G_USER_DIRECTORY_DESKTOP);
    else if (*dir == "audio")
      base = special(G_USER_DIRECTORY_MUSIC);
    else if (*dir == "video")
      base = special(G_USER_DIRECTORY_VIDEOS);
    else if (*dir == "picture")
      base = special(G_USER_DIRECTORY_PICTURES);
    // Reached with no base both for a name not listed above and for a listed one whose directory
    // the system does not give.
    if (!base) {
      call->reject(Json("unknown path: " + *dir));
      return;
    }
    call->resolve(Json(base->string()));
  });
}

unsigned logical_processor_count() {
  // sysconf gives -1 on failure, and hardware_concurrency may give 0 when it cannot tell, so the
  // result is held to at least 1.
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? unsigned(n) : std::max(1u, std::thread::hardware_concurrency());
}

void register_os_plugin(App& app) {
  // Read once at registration. The fields are copied into strings because the handlers run after
  // this struct is gone; zeroing it first leaves empty strings if uname fails.
  utsname u{};
  ::uname(&u);
  const std::string release = u.release;
  const std::string machine = u.machine;
  app.add_plugin_command("os", "platform", [](App&, Call call) { call->resolve(Json("linux")); });
  app.add_plugin_command("os", "family", [](App&, Call call) { call->resolve(Json("unix")); });
  app.add_plugin_command("os", "os_type", [](App&, Call call) { call->resolve(Json("linux")); });
  app.add_plugin_command("os", "version", [release](App&, Call call) { call->resolve(Json(release)); });
  app.add_plugin_command("os", "arch", [machine](App&, Call call) { call->resolve(Json(machine)); });
  app.add_plugin_command("os", "hostname", [](App&, Call call) {
    // gethostname need not end a cut-off name with a NUL. The buffer starts zeroed and its last
    // byte is kept out of the call, so the text is always terminated. A failure is answered with
    // null, not an error.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0)
      call->resolve(Json(std::string(buf)));
    else
      call->resolve(Json());
  });
  app.add_plugin_command("os", "locale", [](App&, Call call) {
    const char* const* langs = g_get_language_names();
    // GLib lists the languages by preference, so the first is taken. "de_DE.UTF-8" loses its
    // encoding, then has its underscore changed, and is answered as "de-DE". "C.UTF-8" is cut to
    // "C", which names no language and is answered with null.
    std::string tag = langs && langs[0] ? langs[0] : "C";
    if (auto dot = tag.find('.'); dot != std::string::npos) tag.resize(dot);
    for (char& c : tag)
      if (c == '_') c = '-';
    call->resolve(tag == "C" || tag == "POSIX" ? Json() : Json(tag));
  });
  app.add_plugin_command("os", "logical_processor_count",
                         [](App&, Call call) { call->resolve(Json(logical_processor_count())); });
}

void register_process_plugin(App& app, std::function<void()> relaunch) {
  app.add_plugin_command("process", "exit", [](App& a, Call call) {
    const Json& args = call->args();
    int code = 0;
    // A missing code, or one that is not an integer, leaves the exit code at 0.
    if (args.is_object() && args.contains("code") && args["code"].is_number_integer()) code = args["code"].get<int>();
    // Answered before the exit is asked for, since afterwards there may be no page left to take
    // the answer.
    call->resolve(Json());
    a.exit(code);
  });
  app.add_plugin_command("process", "relaunch", [relaunch](App&, Call call) {
    // The answer goes first here too, because relaunch ends this run.
    call->resolve(Json());
    relaunch();
  });
}

void register_window_state_plugin(App& app) {
  app.add_plugin_command("window-state", "save_window_state",
                         [](App& a, Call call) { answer(call, a.host().save_window_state()); });
  app.add_plugin_command("window-state", "restore_state",
                         [](App& a, Call call) { answer(call, a.host().restore_window_state(target_window(call))); });
  app.add_plugin_command("window-state", "filename", [](App&, Call call) { call->resolve(Json(kWindowStateFile)); });
}

void register_autostart_plugin(App& app, AutostartConfig config) {
  app.add_plugin_command("autostart", "enable", [config](App&, Call call) { answer(call, enable_autostart(config)); });
  app.add_plugin_command("autostart", "disable",
                         [config](App&, Call call) { answer(call, disable_autostart(config)); });
  app.add_plugin_command("autostart", "is_enabled", [config](App&, Call call) {
    auto on = is_autostart_enabled(config);
    if (on)
      call->resolve(Json(*on));
    else
      call->reject(Json(on.error().message()));
  });
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& argv, std::string_view scheme) {
  std::vector<std::string> links;
  for (size_t i = 1; i < argv.size(); ++i) {
    // The length test must come first, as it keeps the index of the colon in range. With the
    // scheme "foo", "foo:" is too short at 4 characters, "foobar" has no colon at index 3, and
    // "FOO:x" passes and is returned with its case unchanged.
    const std::string& a = argv[i];
    // The scheme compares without regard to case; a bare "scheme:" is no link.
    if (a.size() <= scheme.size() + 1 || a[scheme.size()] != ':') continue;
    bool same = true;
    for (size_t k = 0; k < scheme.size() && same; ++k) same = g_ascii_tolower(a[k]) == g_ascii_tolower(scheme[k]);
    if (same) links.push_back(a);
  }
  return links;
}

void register_deep_link_plugin(App& app, std::string scheme) {
  app.add_plugin_command("deep-link", "get_current", [scheme](App& a, Call call) {
    // Worked out from the launch arguments on each call and not used up, so asking again does not
    // turn the answer into null.
    auto links = deep_links_in(a.argv(), scheme);
    call->resolve(links.empty() ? Json() : Json(links));
  });
}

}  // namespace dz::shell
