/*
 * Hands the program's global shortcuts to the desktop over D-Bus and turns the portal's signals
 * into "global-shortcut" events for the window that registered them. The public methods check
 * their input on the caller's thread, then post the D-Bus work to a thread with its own GLib loop,
 * started by the first successful post. A change edits the entry list first; rebind then closes
 * the session and binds the complete list in a new one. The list is shared between threads under
 * the mutex, and posted work holds the state by shared pointer, so the state outlives a
 * PortalShortcuts destroyed meanwhile.
 */
#include "shell/plugins/global_shortcut_portal.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/log.hpp"
#include "platform/portal/portal.hpp"

namespace dz::shell::plugins {

namespace {

constexpr const char* kGlobalShortcutPortalTarget = "dividavido_zavozaduzo::global_shortcut";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
// The desktop may show a dialog to confirm new shortcuts.
constexpr auto kAnswerWait = std::chrono::minutes(2);

}  // namespace

std::string portal_trigger(const Accelerator& acc) {
  // Key names of the pages to the keysym names the XDG shortcuts format uses.
  static const std::map<std::string, std::string> kNames = {
      {"Space", "space"},
      {"Enter", "Return"},
      {"Tab", "Tab"},
      {"Backspace", "BackSpace"},
      {"Delete", "Delete"},
      {"Home", "Home"},
      {"End", "End"},
      {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"},
      {"Insert", "Insert"},
      {"Up", "Up"},
      {"Down", "Down"},
      {"Left", "Left"},
      {"Right", "Right"},
      {"Minus", "minus"},
      {"Equal", "equal"},
      {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"},
      {"Backslash", "backslash"},
      {"Semicolon", "semicolon"},
      {"Quote", "apostrophe"},
      {"Comma", "comma"},
      {"Period", "period"},
      {"Slash", "slash"},
      {"Backquote", "grave"},
  };
  // The modifiers go in one fixed order, whatever order they were typed in, so an accelerator has
  // a single spelling here. Ctrl+Alt+PageUp becomes "CTRL+ALT+Page_Up".
  std::string out;
  if (acc.modifiers & kCtrl) out += "CTRL+";
  if (acc.modifiers & kAlt) out += "ALT+";
  if (acc.modifiers & kShift) out += "SHIFT+";
  if (acc.modifiers & kSuper) out += "LOGO+";
  if (auto it = kNames.find(acc.key); it != kNames.end()) return out + it->second;
  // Letters are written in lower case because Shift has its own prefix: an upper case keysym would
  // name the shifted letter.
  if (acc.key.size() == 1 && acc.key[0] >= 'A' && acc.key[0] <= 'Z') return out + char(acc.key[0] - 'A' + 'a');
  // Keypad digits: for "Num5" the substring from index 3 is "5", which gives "KP_5". The length
  // check keeps longer names that start with "Num" out of this rule.
  if (acc.key.size() == 4 && acc.key.rfind("Num", 0) == 0) return out + "KP_" + acc.key.substr(3);
  return out + acc.key;  // digits and F1 to F24 are their own names
}

// Everything the portal thread needs, kept apart from PortalShortcuts so that queued tasks can
// share its ownership.
struct PortalShortcuts::State {
  struct Entry {
    std::string text;
    Accelerator acc;
    std::string label;
    std::string description;
    // Set only from the desktop's answer to BindShortcuts, and cleared as soon as a rebind starts.
    bool bound = false;
    // The last state reported to the window, which on_signal compares against to drop repeats.
    bool held = false;
  };

  explicit State(App& a) : app(a) {}

  App& app;
  std::mutex mutex;  // entries and the thread's start; the rest belongs to the portal thread
  std::vector<Entry> entries;
  // Empty until a desktop with the portal has been found; it also tells post, remove and
  // remove_all whether the portal thread was started.
  std::optional<platform::portal::Connection> conn;
  std::thread thread;
  GMainLoop* loop = nullptr;
  // Empty means that no session is open. on_signal ignores signals while it is empty.
  std::string session;  // the bound session's handle
  guint activated = 0, deactivated = 0;

  ~State() {
    // Without a loop no thread was started, so there is nothing to stop.
    if (loop) {
      g_main_loop_quit(loop);
      // The last reference may go with a task on the portal thread itself.
      if (thread.joinable() && thread.get_id() == std::this_thread::get_id())
        thread.detach();
      else if (thread.joinable())
        thread.join();
      g_main_loop_unref(loop);
    }
  }

  // Runs `fn` on the portal thread, starting it (and the connection) the first time.
  Result<> post(std::function<void()> fn) {
    {
      // The lock covers the whole start, so two first callers cannot both open a connection and
      // start a thread.
      std::lock_guard lock(mutex);
      if (!conn) {
        auto c = platform::portal::Connection::open();
        if (!c) return fail("global shortcuts on Wayland go through the desktop portal, and " + c.error().message());
        // The connection is still the local `c` here. Returning now leaves `conn` empty, and the
        // next call tries again from the start.
        if (c->version(kInterface) == 0)
          return fail(
              "global shortcuts on Wayland need the desktop's GlobalShortcuts portal, and this desktop offers none: "
              "bind the command shown in Settings in the desktop's keyboard settings instead");
        conn.emplace(std::move(*c));
        // The loop must exist before the thread starts, since run enters it, and it must use the
        // connection's own context so that replies and posted tasks are served by the same thread.
        loop = g_main_loop_new(conn->context(), FALSE);
        thread = std::thread([this] { run(); });
      }
    }
    // GLib passes a plain pointer, so the function moves to the heap. The destroy callback below
    // deletes it after the call, which also drops the state reference it captured.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        conn->context(), G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          // One run per post: the source is removed instead of being called again on the next turn
          // of the loop.
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return {};
  }

  void run() {
    pthread_setname_np(pthread_self(), "global-shortcut");
    // GDBus delivers a signal to the context that was the thread's default when it was subscribed,
    // so this has to come before the subscriptions.
    g_main_context_push_thread_default(conn->context());
    // One handler serves both signals and tells them apart by the signal's name.
    for (auto [signal, id] : {std::pair{"Activated", &activated}, std::pair{"Deactivated", &deactivated}}) {
      *id = g_dbus_connection_signal_subscribe(
          conn->bus(), platform::portal::kBusName, kInterface, signal, platform::portal::kObjectPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* params,
             gpointer self) { static_cast<State*>(self)->on_signal(std::string_view(name) == "Activated", params); },
          this, nullptr);
    }
    g_main_loop_run(loop);
    // From here on the loop has ended: the signals are dropped first, then the session is given
    // back while the connection is still there.
    g_dbus_connection_signal_unsubscribe(conn->bus(), activated);
    g_dbus_connection_signal_unsubscribe(conn->bus(), deactivated);
    close_session();
    g_main_context_pop_thread_default(conn->context());
  }

  void on_signal(bool pressed, GVariant* params) {
    const gchar* handle = nullptr;
    const gchar* id = nullptr;
    // The "&" formats borrow the strings from `params`, so they are valid only during this call
    // and are not freed.
    g_variant_get(params, "(&o&st@a{sv})", &handle, &id, nullptr, nullptr);
    // The subscription is not limited to one session, so signals for another session, such as one
    // already replaced, are dropped here.
    if (session.empty() || session != handle) return;
    std::string label;
    {
      // The lock is held only to update the entry and copy its label; the event is emitted after
      // it is released, so emit_to can take its time without blocking add or registered.
      std::lock_guard lock(mutex);
      for (auto& e : entries) {
        if (e.text != id || !e.bound) continue;
        // A desktop may repeat Activated while the keys are held: one press until the release.
        if (pressed == e.held) return;
        e.held = pressed;
        label = e.label;
      }
    }
    // Either no bound entry has this id, or its entry names no window to send the event to.
    if (label.empty()) return;
    app.emit_to(label, "global-shortcut", Json{{"shortcut", id}, {"state", pressed ? "Pressed" : "Released"}});
  }

  void close_session() {
    // Lets callers close without checking first, as rebind does before the very first session.
    if (session.empty()) return;
    (void)g_dbus_connection_call_sync(conn->bus(), platform::portal::kBusName, session.c_str(),
                                      "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // Cleared even if the call failed or ran into its five seconds: the handle is not used again
    // in any case.
    session.clear();
  }

  // A session's shortcuts are bound once: every change binds the whole set in a new session.
  Result<> rebind() {
    // Closed before the new session opens, so the old one does not hold the same keys when they
    // are asked for again.
    close_session();
    std::vector<Entry> wanted;
    {
      std::lock_guard lock(mutex);
      // Nothing is bound between the sessions, so registered() answers false until the desktop has
      // confirmed the new set.
      for (auto& e : entries) e.bound = e.held = false;
      // A copy, because the requests below can wait minutes for the user and the lock must not be
      // held that long.
      wanted = entries;
    }
    // The last shortcut is gone: closing the session was all there was to do.
    if (wanted.empty()) return {};
    const std::string token = platform::portal::Connection::token("shortcuts");
    auto created = conn->request(kInterface, "CreateSession", {},
                                 g_variant_new_parsed("{'session_handle_token': <%s>}", token.c_str()),
                                 "the desktop did not open a shortcut session", kAnswerWait);
    if (!created) return std::unexpected(created.error());
    g_autoptr(GVariant) created_results = *created;
    const gchar* handle = nullptr;
    std::string opened;
    // The handle is borrowed from the results and is copied here because the session needs it for
    // longer.
    if (g_variant_lookup(created_results, "session_handle", "&s", &handle) && handle) opened = handle;
    if (opened.empty()) return fail("the desktop did not open a shortcut session: its answer named no session");
    session = opened;

    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& e : wanted) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(e.description.c_str()));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(portal_trigger(e.acc).c_str()));
      // Adding `props` also ends that builder, so each entry starts with a new one.
      g_variant_builder_add(&list, "(sa{sv})", e.text.c_str(), &props);
    }
    auto bound = conn->request(
        kInterface, "BindShortcuts",
        {g_variant_new_object_path(session.c_str()), g_variant_builder_end(&list), g_variant_new_string("")}, nullptr,
        "the desktop did not bind the shortcuts", kAnswerWait);
    if (!bound) {
      // A session without shortcuts is of no use, so it is closed rather than left open until the
      // next change.
      close_session();
      return std::unexpected(bound.error());
    }
    g_autoptr(GVariant) bound_results = *bound;
    std::vector<std::string> ids;
    g_autoptr(GVariant) got = g_variant_lookup_value(bound_results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (got) {
      GVariantIter it;
      g_variant_iter_init(&it, got);
      const gchar* id;
      // "&s" borrows the id and a null pointer skips the properties: nothing to free per entry.
      while (g_variant_iter_next(&it, "(&s@a{sv})", &id, nullptr)) ids.emplace_back(id);
    }
    std::string missing;
    {
      std::lock_guard lock(mutex);
      for (auto& e : entries) {
        // Matched by id, not by position: the desktop may bind fewer shortcuts than were asked
        // for, and `entries` may have changed during the wait.
        e.bound = std::find(ids.begin(), ids.end(), e.text) != ids.end();
        if (!e.bound && missing.empty()) missing = e.acc.display();
      }
    }
    // One refused shortcut makes the whole result a failure, but the session stays open with those
    // that were bound. Only the first missing one is named.
    if (!missing.empty()) return fail("the desktop did not bind the shortcut " + missing);
    return {};
  }

  void remove_entries(const std::vector<std::string>& texts) {
    std::lock_guard lock(mutex);
    std::erase_if(entries,
                  [&](const Entry& e) { return std::find(texts.begin(), texts.end(), e.text) != texts.end(); });
  }
};

PortalShortcuts::PortalShortcuts(App& app) : state_(std::make_shared<State>(app)) {}
PortalShortcuts::~PortalShortcuts() = default;

void PortalShortcuts::add(std::vector<std::string> texts, std::string label, std::string description, Done done) {
  std::vector<State::Entry> fresh;
  for (const auto& text : texts) {
    auto acc = parse_accelerator(text);
    // The first text that does not parse ends the call before anything is stored, and `done` then
    // runs on the caller's thread.
    if (!acc) return done(std::unexpected(acc.error()));
    fresh.push_back({text, *acc, label, description.empty() ? acc->display() : description});
  }
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& f : fresh) {
      // Entries count from the moment they are listed, so a shortcut still waiting for the
      // desktop's answer is already taken.
      for (const auto& e : state_->entries)
        if (e.text == f.text) return done(fail("the shortcut " + f.acc.display() + " is already registered"));
    }
  }
  auto posted = state_->post([state = state_, fresh, texts, done] {
    {
      std::lock_guard lock(state->mutex);
      state->entries.insert(state->entries.end(), fresh.begin(), fresh.end());
    }
    auto r = state->rebind();
    if (!r) {
      // Without the new entries the old set is bound once more in another session. `done` still
      // gets the first failure, while a second one is only logged.
      DZ_WARN(kGlobalShortcutPortalTarget, "{}", r.error().message());
      // The others stay bound as they were.
      state->remove_entries(texts);
      if (auto again = state->rebind(); !again) DZ_WARN(kGlobalShortcutPortalTarget, "{}", again.error().message());
    }
    done(r);
  });
  if (!posted) done(posted);
}

void PortalShortcuts::remove(std::vector<std::string> texts, Done done, bool all) {
  {
    std::lock_guard lock(state_->mutex);
    // Without a connection nothing was ever bound, so this succeeds without starting the thread.
    if (!state_->conn) return done({});
  }
  auto posted = state_->post([state = state_, texts, done, all] {
    if (all) {
      std::lock_guard lock(state->mutex);
      state->entries.clear();
    } else {
      state->remove_entries(texts);
    }
    // Taking one shortcut away also means a new session for those that remain.
    done(state->rebind());
  });
  if (!posted) done(posted);
}

void PortalShortcuts::remove_all() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->conn) return;
    // Emptied at once, so registered() answers false even if the desktop is slow to close the
    // session.
    state_->entries.clear();
  }
  // Shared with the task: if the wait below gives up first, the task can still set its promise
  // later.
  auto finished = std::make_shared<std::promise<void>>();
  auto future = finished->get_future();
  if (state_->post([state = state_, finished] {
        state->close_session();
        finished->set_value();
      }))
    (void)future.wait_for(std::chrono::seconds(2));
}

bool PortalShortcuts::registered(const std::string& text) {
  std::lock_guard lock(state_->mutex);
  for (const auto& e : state_->entries)
    if (e.text == text) return e.bound;
  return false;
}

}  // namespace dz::shell::plugins
