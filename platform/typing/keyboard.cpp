#include "platform/typing/keyboard.hpp"

#include "platform/session.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace dz::platform::typing {

namespace {

using Clock = std::chrono::steady_clock;

// The default Xlib error handler ends the process; while we talk to the server, errors are
// counted instead. The handler is process-wide, so it is swapped only under `Borrowed::mutex`.
int x_errors = 0;
unsigned char last_x_error = 0;
int count_error(Display*, XErrorEvent* e) {
  ++x_errors;
  last_x_error = e->error_code;
  return 0;
}

struct ErrorTrap {
  XErrorHandler previous;
  ErrorTrap() : previous(XSetErrorHandler(count_error)) { x_errors = 0; }
  ~ErrorTrap() { XSetErrorHandler(previous); }
};

struct DisplayHandle {
  Display* d = nullptr;
  ~DisplayHandle() {
    if (d) XCloseDisplay(d);
  }
};

Result<> open_display(DisplayHandle& h) {
  // Under Wayland the X11 display (XWayland) reaches X11 programs only: keystrokes sent there
  // would be lost without a word, so such a session is refused here.
  if (auto why = platform::x11_unavailable(platform::current_session(), "typing needs")) return fail(*why);
  const char* name = std::getenv("DISPLAY");
  h.d = XOpenDisplay(name);
  if (h.d == nullptr) return fail(fmt::format("cannot open the X display {}", name));
  int ev, err, major, minor;
  if (!XTestQueryExtension(h.d, &ev, &err, &major, &minor))
    return fail("the X server has no XTest extension to type with");
  int op = 0;
  major = XkbMajorVersion;
  minor = XkbMinorVersion;
  if (!XkbQueryExtension(h.d, &op, &ev, &err, &major, &minor)) return fail("the X server has no XKB extension");
  return {};
}

// The spare keycodes this process has mapped and not yet put back. They go back on a timer of the
// GLib default main context, so on the thread that types (the event loop): Xlib is not used from
// two threads. Without a running loop they go back at restore_keyboard_map(), and at the latest
// when the process exits: the map belongs to the whole session and outlives us.
struct Borrowed {
  std::timed_mutex mutex;
  std::set<KeyCode> codes;
  guint source = 0;
  Clock::time_point due{};  // when the focused client has surely read the last keystrokes
  bool exit_hook = false;

  // Caller holds `mutex`. Registered after this object was built, so it runs before its destructor.
  void restore_at_exit() {
    if (exit_hook) return;
    exit_hook = true;
    std::atexit(finish_typing);
  }

  // Caller holds `mutex`.
  void restore_locked() {
    if (codes.empty()) return;
    DisplayHandle h;
    const char* name = std::getenv("DISPLAY");
    h.d = name ? XOpenDisplay(name) : nullptr;
    if (h.d != nullptr) {
      ErrorTrap trap;
      KeySym none[1] = {NoSymbol};
      for (KeyCode c : codes) XChangeKeyboardMapping(h.d, c, 1, none, 1);
      XSync(h.d, False);
    }
    codes.clear();
  }

  static gboolean on_timer(gpointer self) {
    auto* b = static_cast<Borrowed*>(self);
    std::lock_guard lock(b->mutex);
    b->source = 0;
    b->restore_locked();
    return G_SOURCE_REMOVE;
  }

  // Caller holds `mutex`.
  void schedule(std::chrono::milliseconds delay) {
    due = Clock::now() + delay;
    if (source) g_source_remove(source);
    source = g_timeout_add(guint(delay.count()), on_timer, this);
  }
};

Borrowed& borrowed() {
  static Borrowed b;
  return b;
}

struct KeyEvent {
  KeyCode code;
  bool down;
};

// One stretch of keystrokes and the temporary mappings it needs, set before its first event.
struct Group {
  std::vector<std::pair<KeyCode, KeySym>> maps;
  std::vector<KeyEvent> keys;
};

// The keysyms each keycode types in the active group, and whether Shift is needed for them.
struct KeyboardMap {
  int min_code = 0, max_code = 0, per = 0;
  // Per keycode: what a plain press types and what a press with Shift types (NoSymbol for none).
  std::vector<std::pair<KeySym, KeySym>> keys;
  std::vector<bool> empty;  // no symbol in any group: free to borrow
  std::set<KeyCode> modifiers;
  KeyCode shift = 0;
};

// The group a key answers to when `group` is active: keys with fewer groups wrap, clamp or
// redirect as their own group info says.
int key_group(XkbDescPtr xkb, KeyCode code, int group) {
  const int n = XkbKeyNumGroups(xkb, code);
  if (n <= 0) return -1;
  if (group < n) return group;
  const unsigned char info = XkbKeyGroupInfo(xkb, code);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbRedirectIntoRange: {
      const int to = XkbOutOfRangeGroupNumber(info);
      return to < n ? to : 0;
    }
    case XkbClampIntoRange:
      return n - 1;
    default:
      return group % n;
  }
}

// The level that a key type gives for exactly `mask` of real modifiers held (level 0 when the
// type has no entry for it).
int level_for(const XkbKeyTypeRec* type, unsigned mask) {
  const unsigned relevant = mask & type->mods.mask;
  for (int i = 0; i < type->map_count; ++i) {
    const XkbKTMapEntryRec& e = type->map[i];
    if (e.active && e.mods.mask == relevant) return e.level;
  }
  return 0;
}

Result<KeyboardMap> read_map(Display* d, int group) {
  KeyboardMap m;
  XDisplayKeycodes(d, &m.min_code, &m.max_code);
  const int count = m.max_code - m.min_code + 1;
  // The core map's width, for the spare keycodes we map.
  KeySym* core = XGetKeyboardMapping(d, KeyCode(m.min_code), count, &m.per);
  if (core == nullptr) return fail("cannot read the keyboard map");
  XFree(core);
  XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  if (xkb == nullptr) return fail("cannot read the keyboard map");
  m.keys.assign(size_t(count), {NoSymbol, NoSymbol});
  m.empty.assign(size_t(count), true);
  for (int c = m.min_code; c <= m.max_code; ++c) {
    const auto code = KeyCode(c);
    const size_t at = size_t(c - m.min_code);
    if (c < xkb->min_key_code || c > xkb->max_key_code) continue;
    for (int g = 0; g < XkbKeyNumGroups(xkb, code) && m.empty[at]; ++g) {
      for (int l = 0; l < XkbKeyGroupWidth(xkb, code, g); ++l) {
        if (XkbKeySymEntry(xkb, code, l, g) != NoSymbol) m.empty[at] = false;
      }
    }
    const int g = key_group(xkb, code, group);
    if (g < 0) continue;
    const XkbKeyTypeRec* type = XkbKeyKeyType(xkb, code, g);
    const int width = XkbKeyGroupWidth(xkb, code, g);
    const int plain = level_for(type, 0);
    const int shifted = level_for(type, ShiftMask);
    m.keys[at].first = plain < width ? XkbKeySymEntry(xkb, code, plain, g) : NoSymbol;
    // A type that Shift leaves alone types the plain symbol either way: not a shifted symbol.
    m.keys[at].second = shifted != plain && shifted < width ? XkbKeySymEntry(xkb, code, shifted, g) : NoSymbol;
  }
  XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
  XModifierKeymap* mods = XGetModifierMapping(d);
  if (mods != nullptr) {
    for (int i = 0; i < 8 * mods->max_keypermod; ++i) {
      KeyCode c = mods->modifiermap[i];
      if (c == 0) continue;
      m.modifiers.insert(c);
      if (i / mods->max_keypermod == ShiftMapIndex && m.shift == 0) m.shift = c;
    }
    XFreeModifiermap(mods);
  }
  return m;
}

// Works out every event of the text before anything is sent.
Result<std::vector<Group>> plan(const KeyboardMap& map, const std::set<KeyCode>& ours, std::u32string_view text) {
  // Keysym to (keycode, needs shift) in the user's map; our own temporary mappings do not count.
  std::map<KeySym, std::pair<KeyCode, bool>> direct;
  std::vector<KeyCode> spare;
  for (int c = map.max_code; c >= map.min_code; --c) {
    const auto code = KeyCode(c);
    const size_t at = size_t(c - map.min_code);
    if (ours.count(code)) {
      spare.push_back(code);
      continue;
    }
    if (map.modifiers.count(code)) continue;
    if (map.empty[at]) {
      spare.push_back(code);
      continue;
    }
    const KeySym levels[2] = {map.keys[at].first, map.keys[at].second};
    for (int level = 0; level < 2; ++level) {
      KeySym s = levels[level];
      if (s == NoSymbol) continue;
      if (level == 1 && map.shift == 0) continue;
      auto it = direct.find(s);
      // The plainest key wins: level 0 before level 1, then the lowest keycode.
      if (it == direct.end() || (it->second.second && level == 0)) direct[s] = {code, level == 1};
    }
  }
  std::vector<Group> groups(1);
  std::map<KeySym, KeyCode> mapped;  // in the current group
  for (char32_t ch : text) {
    const KeySym sym = keysym_for(ch);
    Group* g = &groups.back();
    if (auto it = direct.find(sym); it != direct.end()) {
      auto [code, shifted] = it->second;
      if (shifted) g->keys.push_back({map.shift, true});
      g->keys.push_back({code, true});
      g->keys.push_back({code, false});
      if (shifted) g->keys.push_back({map.shift, false});
      continue;
    }
    if (spare.empty())
      return fail(fmt::format("the keyboard map has no key for U+{:04X} and no spare keycode", uint32_t(ch)));
    auto it = mapped.find(sym);
    if (it == mapped.end()) {
      if (mapped.size() == spare.size()) {
        groups.emplace_back();
        mapped.clear();
        g = &groups.back();
      }
      const KeyCode code = spare[mapped.size()];
      g->maps.push_back({code, sym});
      it = mapped.emplace(sym, code).first;
    }
    g->keys.push_back({it->second, true});
    g->keys.push_back({it->second, false});
  }
  return groups;
}

bool modifier_held(Display* d, const std::set<KeyCode>& modifiers) {
  char keys[32];
  XQueryKeymap(d, keys);
  for (KeyCode c : modifiers)
    if (keys[c / 8] & (1 << (c % 8))) return true;
  return false;
}

}  // namespace

uint32_t keysym_for(char32_t c) {
  if (c == U'\t') return XK_Tab;
  if (c == U'\n') return XK_Return;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return uint32_t(c);
  return 0x01000000u | uint32_t(c);
}

Result<> type_text(std::u32string_view text, const TypingOptions& options) {
  if (text.empty()) return {};
  auto& b = borrowed();
  std::unique_lock lock(b.mutex);
  DisplayHandle h;
  if (auto r = open_display(h); !r) return r;
  Display* d = h.d;
  ErrorTrap trap;

  // What a keycode types depends on the active group (a second layout) and on the locked
  // modifiers: the map is read for that group, and the locks are off while we type.
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return fail("cannot read the keyboard state");
  auto map = read_map(d, state.group);
  if (!map) return std::unexpected(map.error());
  auto groups = plan(*map, b.codes, text);
  if (!groups) return std::unexpected(groups.error());

  // Keystrokes sent while the user still holds Control would reach the client as shortcuts.
  const auto deadline = Clock::now() + options.modifier_wait;
  while (modifier_held(d, map->modifiers) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Caps Lock would turn "Hello" into "hELLO" and a borrowed "é" into "É", NumLock changes the
  // keypad: the locks go off for our keystrokes and come back right after them, in the same
  // stream of requests, so the user's state is as before.
  const unsigned locked = state.locked_mods;
  if (locked != 0) XkbLockModifiers(d, XkbUseCoreKbd, locked, 0);

  bool first = true;
  for (const Group& g : *groups) {
    if (!first && !g.maps.empty()) {
      // The client must read the last group's keystrokes before their keycodes change meaning.
      XSync(d, False);
      std::this_thread::sleep_for(options.group_pause);
    }
    first = false;
    for (auto [code, sym] : g.maps) {
      // Every column: the key types its symbol whatever group and level are active.
      std::vector<KeySym> syms(size_t(std::max(map->per, 2)), sym);
      b.restore_at_exit();
      XChangeKeyboardMapping(d, code, int(syms.size()), syms.data(), 1);
      b.codes.insert(code);
    }
    if (!g.maps.empty()) XSync(d, False);
    for (const KeyEvent& k : g.keys) XTestFakeKeyEvent(d, k.code, k.down ? True : False, CurrentTime);
  }
  if (locked != 0) XkbLockModifiers(d, XkbUseCoreKbd, locked, locked);
  XSync(d, False);
  if (!b.codes.empty()) b.schedule(options.restore_delay);
  if (x_errors > 0)
    return fail(fmt::format("the X server refused {} request(s) (error code {})", x_errors, last_x_error));
  return {};
}

void restore_keyboard_map() {
  auto& b = borrowed();
  std::lock_guard lock(b.mutex);
  if (b.source) g_source_remove(b.source);
  b.source = 0;
  b.restore_locked();
}

void finish_typing() {
  auto& b = borrowed();
  // Text still being typed by a thread the exit leaves behind gets a moment to end; after that
  // its keycodes stay mapped rather than the exit hanging on it.
  std::unique_lock lock(b.mutex, std::chrono::seconds(2));
  if (!lock.owns_lock() || b.codes.empty()) return;
  // Put back too early, the last borrowed keys would reach the client as nothing.
  std::this_thread::sleep_until(b.due);
  if (b.source) g_source_remove(b.source);
  b.source = 0;
  b.restore_locked();
}

}  // namespace dz::platform::typing
