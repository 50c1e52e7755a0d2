// "plugin:global-shortcut|...": system-wide shortcuts. On X11 they are key grabs on the root
// window, on a connection and a thread of their own ("global-shortcut"); XCB answers a refused grab
// as the request's own error, so no process-wide X error handler is touched (GDK owns that one).
// On Wayland the desktop's GlobalShortcuts portal binds them (global_shortcut_portal).
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
// xkb.h names a struct field `explicit`, which C++ reserves; renamed for the include only.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "platform/log.hpp"
#include "platform/session.hpp"
#include "shell/plugins/accelerator.hpp"
#include "shell/plugins/global_shortcut_portal.hpp"
#include "shell/plugins/plugins.hpp"

namespace dz::shell::plugins {
namespace {

// Turns accelerator texts into system-wide shortcuts and reports presses and releases to the
// window that registered them. The plugin commands at the end choose a backend on each call: the
// portal on Wayland, otherwise the X11 class here. That class connects lazily on the first
// registration, grabs the key under its lock, and leaves a background thread to read key events,
// match them to the stored entries under the same lock, and emit to the window's label. Shutdown
// drops the registrations of both backends.
constexpr const char* kGlobalShortcutTarget = "dividavido_zavozaduzo::global_shortcut";
constexpr uint16_t kModifierMask = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

// Maps the parser's modifier bits to X masks, with Alt as Mod1 and Super as Mod4. Control plus
// Shift, for example, gives 4 | 1 = 5. The result stays inside kModifierMask, which lets handle
// compare it with a masked event state.
uint16_t x_modifiers(uint8_t m) {
  uint16_t x = 0;
  if (m & kCtrl) x |= XCB_MOD_MASK_CONTROL;
  if (m & kShift) x |= XCB_MOD_MASK_SHIFT;
  if (m & kAlt) x |= XCB_MOD_MASK_1;
  if (m & kSuper) x |= XCB_MOD_MASK_4;
  return x;
}

// Methods ending in _locked expect the caller to hold mutex_. It is not recursive, so they must
// not call the public methods, which take it themselves.
class GlobalShortcuts {
 public:
  explicit GlobalShortcuts(App& app) : app_(app) {}
  // The thread uses both the connection and the eventfd, so it has to be joined before either is
  // released. If no registration ever connected, there is no thread and both checks below skip.
  ~GlobalShortcuts() {
    if (thread_.joinable()) {
      stop_ = true;
      wake();
      thread_.join();
    }
    if (conn_) xcb_disconnect(conn_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  Result<> add(const std::string& text, const std::string& label) {
    auto acc = parse_accelerator(text);
    if (!acc) return std::unexpected(acc.error());
    std::lock_guard lock(mutex_);
    if (auto r = connect_locked(); !r) return r;
    if (find_locked(text)) return fail("the shortcut " + acc->display() + " is already registered");
    const xcb_keycode_t code = keycode_locked(acc->keysym);
    if (code == 0) return fail("the shortcut " + acc->display() + " has no key on this keyboard");
    const uint16_t mods = x_modifiers(acc->modifiers);
    // The grab must hold whatever the state of Caps Lock and Num Lock.
    std::vector<uint16_t> variants;
    // X matches a grab on the exact modifier state, so each lock combination needs its own grab.
    // With Control (4), Caps Lock (2) and Num Lock on Mod5 (16), the variants are 4, 6, 20 and 22.
    // Duplicates arise when the lock bits overlap each other or the shortcut's own modifiers, and
    // are dropped.
    for (uint16_t lock_bits :
         {uint16_t(0), uint16_t(XCB_MOD_MASK_LOCK), num_lock_, uint16_t(XCB_MOD_MASK_LOCK | num_lock_)}) {
      const uint16_t v = mods | lock_bits;
      if (std::find(variants.begin(), variants.end(), v) == variants.end()) variants.push_back(v);
    }
    std::vector<uint16_t> grabbed;
    for (uint16_t v : variants) {
      auto cookie = xcb_grab_key_checked(conn_, 1, root_, v, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      // Waits for the server's answer to this one grab, so a refusal is known before the next is
      // tried. A null result means success.
      if (xcb_generic_error_t* e = xcb_request_check(conn_, cookie)) {
        const bool taken = e->error_code == 10;  // BadAccess: another client holds the combination
        std::free(e);
        // All variants or none: a refusal gives back those already granted, so the shortcut never
        // works only for some lock states.
        for (uint16_t g : grabbed) xcb_ungrab_key(conn_, code, root_, g);
        xcb_flush(conn_);
        if (taken) return fail("the shortcut " + acc->display() + " is already taken by another program");
        return fail("the shortcut " + acc->display() + " could not be registered");
      }
      grabbed.push_back(v);
    }
    // The lock has been held since before the grabs, so a press arriving in the meantime waits in
    // handle and finds this entry once it is stored.
    entries_.push_back(Entry{text, *acc, label, code, mods, std::move(grabbed), false});
    wake();  // the request above may have queued events the thread has not seen
    return {};
  }

  // Removing a text that was never registered also succeeds, so callers need not check first.
  Result<> remove(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->text != text) continue;
      ungrab_locked(*it);
      entries_.erase(it);
      return {};
    }
    return {};
  }

  void remove_all() {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) ungrab_locked(e);
    entries_.clear();
  }

  bool registered(const std::string& text) {
    std::lock_guard lock(mutex_);
    return find_locked(text) != nullptr;
  }

 private:
  // One registered shortcut. text is the caller's spelling and serves as the lookup key, label
  // names the window to notify, and grabbed lists the exact modifier states to release later. held
  // is true between the press and the release, which filters out auto-repeat.
  struct Entry {
    std::string text;
    Accelerator acc;
    std::string label;
    xcb_keycode_t code;
    uint16_t mods;
    std::vector<uint16_t> grabbed;
    bool held;
  };

  Entry* find_locked(const std::string& text) {
    for (auto& e : entries_) {
      if (e.text == text) return &e;
    }
    return nullptr;
  }

  void ungrab_locked(const Entry& e) {
    if (!conn_) return;
    for (uint16_t g : e.grabbed) xcb_ungrab_key(conn_, e.code, root_, g);
    // Ungrab requests have no reply to wait for, so without the flush they could sit in the output
    // buffer and the key would stay grabbed.
    xcb_flush(conn_);
  }

  // Connects once and returns at once on later calls. The order matters: conn_ is set before the
  // keyboard helpers that use it, and the keyboard data and eventfd are ready before the thread
  // starts.
  Result<> connect_locked() {
    if (conn_) return {};
    if (auto why = platform::x11_unavailable(platform::current_session(), "global shortcuts need")) return fail(*why);
    const char* display = std::getenv("DISPLAY");
    int screen_no = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
    // xcb_connect returns an object even on failure, and that object must still be disconnected to
    // free it.
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return fail(std::string("global shortcuts: cannot reach the X display ") + display);
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Walks to the screen that DISPLAY selects, since each screen has its own root window and
    // grabs apply to one root.
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    conn_ = c;
    load_keyboard_locked();
    enable_detectable_repeat_locked();
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
    return {};
  }

  // Held keys then repeat presses only, no release in between.
  void enable_detectable_repeat_locked() {
    auto* use = xcb_xkb_use_extension_reply(conn_, xcb_xkb_use_extension(conn_, 1, 0), nullptr);
    if (!use) return;
    const bool ok = use->supported;
    std::free(use);
    if (!ok) return;
    // The flag is passed twice: first as the set of bits to change, then as their new values.
    // Where the extension is refused, handle recognises repeats by their time stamps instead.
    const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    std::free(xcb_xkb_per_client_flags_reply(
        conn_, xcb_xkb_per_client_flags(conn_, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
  }

  // Reads the key table and finds which modifier Num Lock sits on. If the table cannot be read,
  // per_code_ stays 0, so keycode_locked finds nothing and add reports that the key does not
  // exist.
  void load_keyboard_locked() {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    min_code_ = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    if (auto* map = xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, min_code_, uint8_t(count)),
                                                   nullptr)) {
      per_code_ = map->keysyms_per_keycode;
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
      keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
      std::free(map);
    }
    num_lock_ = XCB_MOD_MASK_2;
    const xcb_keycode_t num = keycode_locked(XK_Num_Lock);
    if (auto* mods = xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr)) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
      // The reply holds eight rows, one per modifier bit, and unused slots contain 0. The check on
      // num keeps a missing Num Lock key from matching those. With 4 codes per row, a match at
      // index 17 is row 4, giving 1 << 4 = 16, Mod5.
      for (int m = 0; m < 8 && num; ++m) {
        for (int k = 0; k < mods->keycodes_per_modifier; ++k) {
          if (codes[m * mods->keycodes_per_modifier + k] == num) num_lock_ = uint16_t(1u << m);
        }
      }
      std::free(mods);
    }
  }

  // Searches the table, which has per_code_ symbols per key, and returns the lowest matching
  // keycode, or 0 for none, as X keycodes start at 8. With 7 symbols per key and a first code of
  // 8, index 210 is row 30, so keycode 38.
  xcb_keycode_t keycode_locked(uint32_t keysym) const {
    if (per_code_ == 0) return 0;
    // The unshifted symbol first, so "1" is the key that types 1 and not the one of "!".
    for (int col = 0; col < std::min<int>(per_code_, 2); ++col) {
      for (size_t code = 0; code * per_code_ < keysyms_.size(); ++code) {
        uint32_t s = keysyms_[code * per_code_ + size_t(col)];
        // Only the table side is folded to lower case, so a letter has to be asked for by its
        // lowercase keysym.
        if (s >= XK_A && s <= XK_Z) s += XK_a - XK_A;
        if (s == keysym) return xcb_keycode_t(min_code_ + code);
      }
    }
    return 0;
  }

  // Makes poll in run return. Several wakes before the thread reads add up in the eventfd counter
  // and are cleared by one read.
  void wake() {
    if (wake_fd_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void run() {
    pthread_setname_np(pthread_self(), "global-shortcut");
    pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (!stop_) {
      // The one-second timeout also bounds how long a stop or a queued event can go unnoticed
      // without a wake.
      if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        uint64_t n = 0;
        (void)!::read(wake_fd_, &n, sizeof n);
      }
      // Drains the queue whatever ended the poll: a reply read on another thread can pull events
      // off the socket into XCB's queue, where poll does not see them.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
        handle(ev);
        std::free(ev);
      }
      if (xcb_connection_has_error(conn_)) {
        DZ_WARN(kGlobalShortcutTarget, "the X connection for global shortcuts was lost");
        break;
      }
    }
  }

  void handle(const xcb_generic_event_t* ev) {
    // Drops the top bit, which marks events sent by another client. Errors of unchecked requests
    // arrive here as type 0 and are ignored by the next test.
    const uint8_t type = ev->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return;
    const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(ev);
    if (type == XCB_KEY_RELEASE) {
      // Without detectable auto-repeat a held key sends release + press with one time stamp.
      if (xcb_generic_event_t* next = xcb_poll_for_queued_event(conn_)) {
        const auto* n = reinterpret_cast<const xcb_key_press_event_t*>(next);
        const bool repeat =
            (next->response_type & 0x7f) == XCB_KEY_PRESS && n->detail == k->detail && n->time == k->time;
        if (!repeat) handle(next);
        std::free(next);
        if (repeat) return;
      }
    }
    std::string label, text;
    {
      std::lock_guard lock(mutex_);
      for (auto& e : entries_) {
        if (e.code != k->detail) continue;
        if (type == XCB_KEY_PRESS) {
          // Masking removes the lock bits: Control with Num Lock on Mod5 is 20, and 20 & 77 leaves
          // 4, equal to mods. An entry already held is skipped, so repeats emit nothing.
          if ((k->state & kModifierMask) != e.mods || e.held) continue;
          e.held = true;
        } else {
          // The release counts whatever modifiers were let go first.
          if (!e.held) continue;
          e.held = false;
        }
        label = e.label;
        text = e.text;
        break;
      }
    }
    // Nothing matched. The label and text were copied so that emit_to runs without the lock and
    // cannot hold up add or remove.
    if (text.empty()) return;
    app_.emit_to(label, "global-shortcut",
                 Json{{"shortcut", text}, {"state", type == XCB_KEY_PRESS ? "Pressed" : "Released"}});
  }

  App& app_;
  std::mutex mutex_;
  // Written once under the lock before the thread starts and left alone until it is joined, which
  // is why run may read it unlocked.
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_keycode_t min_code_ = 0;
  uint8_t per_code_ = 0;
  std::vector<xcb_keysym_t> keysyms_;
  uint16_t num_lock_ = XCB_MOD_MASK_2;
  std::vector<Entry> entries_;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Shortcut texts from {shortcuts: [...]} or {shortcut: "..."}.
std::optional<std::vector<std::string>> shortcut_args(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  if (auto it = args.find("shortcuts"); it != args.end() && it->is_array()) {
    std::vector<std::string> out;
    for (const auto& s : *it) {
      if (!s.is_string()) return std::nullopt;
      out.push_back(s.get<std::string>());
    }
    return out;
  }
  if (auto it = args.find("shortcut"); it != args.end() && it->is_string())
    return std::vector<std::string>{it->get<std::string>()};
  return std::nullopt;
}

// Key grabs on XWayland's root window see keys only while an X11 program has the focus: a
// Wayland session, with or without XWayland, binds through the portal.
bool on_wayland() {
  const auto kind = platform::current_session();
  return kind == platform::SessionKind::Wayland || kind == platform::SessionKind::WaylandXWayland;
}

}  // namespace

// The handlers share ownership of both backends, so these stay alive as long as a command can
// still reach them.
void register_global_shortcut_plugin(App& app) {
  auto shortcuts = std::make_shared<GlobalShortcuts>(app);
  auto portal = std::make_shared<PortalShortcuts>(app);
  app.manage(shortcuts);
  app.manage(portal);
  app.on_shutdown([shortcuts, portal] {
    shortcuts->remove_all();
    portal->remove_all();
  });
  app.add_plugin_command("global-shortcut", "register", [shortcuts, portal](App&, const InvocationPtr& call) {
    auto list = shortcut_args(call->args());
    if (!list) return call->reject(Json("missing required key shortcuts"));
    if (on_wayland()) {
      std::string description;
      // shortcut_args has already established that the arguments are an object, so find can be
      // used directly.
      if (auto it = call->args().find("description"); it != call->args().end() && it->is_string())
        description = it->get<std::string>();
      // The desktop may ask the user first: answered from the portal's thread.
      return portal->add(*list, call->window(), description, [call](Result<> r) {
        if (r) return call->resolve(Json());
        call->reject(Json(r.error().message()));
      });
    }
    for (const auto& s : *list) {
      // The calling window's label is stored with the shortcut, so its events go to that window.
      if (auto r = shortcuts->add(s, call->window()); !r) {
        DZ_WARN(kGlobalShortcutTarget, "{}", r.error().message());
        return call->reject(Json(r.error().message()));
      }
    }
    call->resolve(Json());
  });
  app.add_plugin_command("global-shortcut", "unregister", [shortcuts, portal](App&, const InvocationPtr& call) {
    auto list = shortcut_args(call->args());
    if (!list) return call->reject(Json("missing required key shortcuts"));
    if (on_wayland()) {
      return portal->remove(*list, [call](Result<> r) {
        // A portal failure is only logged and the call still resolves, matching the X11 branch,
        // where removal cannot fail.
        if (!r) DZ_WARN(kGlobalShortcutTarget, "{}", r.error().message());
        call->resolve(Json());
      });
    }
    for (const auto& s : *list) (void)shortcuts->remove(s);
    call->resolve(Json());
  });
  app.add_plugin_command("global-shortcut", "unregister_all", [shortcuts, portal](App&, const InvocationPtr& call) {
    // Runs on Wayland too, where the X11 list is empty and this does nothing.
    shortcuts->remove_all();
    if (on_wayland()) {
      return portal->remove(
          std::vector<std::string>{}, [call](Result<>) { call->resolve(Json()); }, true);
    }
    call->resolve(Json());
  });
  app.add_plugin_command("global-shortcut", "is_registered", [shortcuts, portal](App&, const InvocationPtr& call) {
    auto list = shortcut_args(call->args());
    // The answer is a single boolean, so exactly one shortcut is accepted, in either argument
    // form.
    if (!list || list->size() != 1) return call->reject(Json("missing required key shortcut"));
    call->resolve(Json(on_wayland() ? portal->registered(list->front()) : shortcuts->registered(list->front())));
  });
}

}  // namespace dz::shell::plugins
