// The detector's sources on Linux: PulseAudio recording streams for the microphone users, /proc for
// the process snapshot and X11 for the top-level windows.
#include <dirent.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "meeting-detect/detector.hpp"

namespace dz::meeting {
namespace {

using Clock = std::chrono::steady_clock;

// Gives nothing when the link can't be read, as for a process that has gone. microphone_users and
// processes both take their paths from here, so a program's path comes out alike in the two lists.
std::optional<std::string> read_link(const std::string& path) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0) return std::nullopt;
  // readlink returns a length and writes no terminator. The cut must precede the suffix test, or
  // zero bytes left from the buffer would hide the suffix.
  buf.resize(size_t(n));
  // The kernel marks a replaced or removed executable this way; the path is still the program's.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

// Takes a whole string of decimal digits that is above zero and fits 32 bits: "4242" passes, while
// "", "self", "12a", "-5", "0" and "4294967296" give nothing.
std::optional<uint32_t> parse_pid(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

std::string file_name_of(const std::string& path) {
  const auto cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// A Flatpak sandbox names its application in /.flatpak-info, which the host sees under the
// process's root.
std::optional<std::string> flatpak_app_id(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/root/.flatpak-info");
  if (!in) return std::nullopt;
  std::string line;
  bool in_application = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[') {
      // Each group header sets or clears the flag, so a name= line under another group isn't taken
      // for the application's.
      in_application = line == "[Application]";
      continue;
    }
    if (in_application && line.starts_with("name=")) return line.substr(5);
  }
  return std::nullopt;
}

// A copy, because PulseAudio's own property list is valid only during the callback that delivers
// it.
struct StreamInfo {
  std::map<std::string, std::string> props;
};

// The properties of every uncorked recording stream on a capture source that is not a monitor.
class PulseStreams {
 public:
  // The loop is stopped first, without the lock held, as the library requires. With its thread
  // gone the context can be dropped unlocked, and the loop goes last because the context uses its
  // API.
  ~PulseStreams() {
    if (!loop_) return;
    pa_threaded_mainloop_stop(loop_);
    drop_context();
    pa_threaded_mainloop_free(loop_);
  }

  // Blocks until both listings have ended. The callbacks run on the loop's thread and write to q
  // and monitors on this stack, so neither operation may outlive this call.
  std::vector<StreamInfo> recording_streams() {
    if (!ensure_connected()) return {};
    Lock lock(loop_);
    std::set<uint32_t> monitors;
    Query q{loop_, &monitors, {}};
    // The sources come first: the stream callback below looks up each stream's source in the
    // finished set of monitors.
    wait(pa_context_get_source_info_list(
        ctx_,
        [](pa_context*, const pa_source_info* i, int eol, void* d) {
          auto* q = static_cast<Query*>(d);
          // eol is positive at the end of the list and negative on an error. The info pointer is
          // null in both cases, so this test must come before any use of it.
          if (eol != 0) {
            pa_threaded_mainloop_signal(q->loop, 0);
            return;
          }
          if (i->monitor_of_sink != PA_INVALID_INDEX) q->monitors->insert(i->index);
        },
        &q));
    wait(pa_context_get_source_output_info_list(
        ctx_,
        [](pa_context*, const pa_source_output_info* i, int eol, void* d) {
          auto* q = static_cast<Query*>(d);
          if (eol != 0) {
            pa_threaded_mainloop_signal(q->loop, 0);
            return;
          }
          if (i->corked || q->monitors->count(i->source)) return;
          StreamInfo s;
          void* state = nullptr;
          while (const char* key = pa_proplist_iterate(i->proplist, &state)) {
            // pa_proplist_gets gives null for a value that isn't valid UTF-8 text, so binary
            // properties are left out.
            if (const char* v = pa_proplist_gets(i->proplist, key)) s.props[key] = v;
          }
          q->streams.push_back(std::move(s));
        },
        &q));
    // The connection may have failed during the queries. Dropping it here lets a later call
    // connect afresh; streams already gathered are still returned.
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) drop_context();
    return std::move(q.streams);
  }

 private:
  struct Lock {
    explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };
  struct Query {
    pa_threaded_mainloop* loop;
    std::set<uint32_t>* monitors;
    std::vector<StreamInfo> streams;
  };

  // Needs the lock, which the mainloop wait releases while it sleeps so that callbacks can run. A
  // wake-up may come from a state change as well as a finished list, hence the loop. A failed
  // connection cancels the operation, which also ends it.
  void wait(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  // Call with the lock held or the loop stopped. The callback is removed first so that the
  // disconnect doesn't signal through it.
  void drop_context() {
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  bool ensure_connected() {
    if (!loop_) {
      loop_ = pa_threaded_mainloop_new();
      if (!loop_) return false;
      pa_threaded_mainloop_set_name(loop_, "meeting-pulse");
      if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        return false;
      }
    }
    Lock lock(loop_);
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return true;
    drop_context();
    // No sound server costs one failed connection every few seconds, not one per pass.
    const auto now = Clock::now();
    // Counted from the start of the last attempt: after a failure at 0 s, a call at 2.5 s returns
    // at once and one at 3 s tries again.
    if (last_attempt_ && now - *last_attempt_ < std::chrono::seconds(3)) return false;
    last_attempt_ = now;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "meeting detector");
    ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "meeting detector", props);
    pa_proplist_free(props);
    if (!ctx_) return false;
    pa_context_set_state_callback(
        ctx_, [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
        loop_);
    // Never start a sound server just to look at it.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      drop_context();
      return false;
    }
    // The state callback signals each change, and the state is read again after every wake-up.
    // This holds the caller until the context is ready or has failed.
    for (;;) {
      const auto st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        drop_context();
        return false;
      }
      pa_threaded_mainloop_wait(loop_);
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::optional<Clock::time_point> last_attempt_;
};

// Treats an empty value as missing, so callers move on to their next source. The pointer is into s
// and lasts no longer than it.
const std::string* prop(const StreamInfo& s, const char* key) {
  auto it = s.props.find(key);
  return it == s.props.end() || it->second.empty() ? nullptr : &it->second;
}

// Top-level windows over a connection of the detector's own: XCB reports errors per request, so
// a window that vanishes mid-walk costs nothing and no process-wide error handler is touched.
class X11Windows {
 public:
  ~X11Windows() { disconnect(); }

  // The one public call that opens or closes the connection. It checks for errors after the walk,
  // so visit can use visible, pid and title on the same connection throughout.
  void enumerate(const std::function<bool(WindowId)>& visit) {
    if (!ensure_connected()) return;
    std::vector<xcb_window_t> windows = client_list();
    // Without a window manager that publishes a client list, the root's direct children stand in
    // for it.
    if (windows.empty()) windows = root_children();
    for (xcb_window_t w : windows) {
      if (!visit(w)) break;
    }
    if (xcb_connection_has_error(conn_)) disconnect();
  }

  bool visible(WindowId id) {
    if (!conn_) return false;
    auto* reply = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, xcb_window_t(id)), nullptr);
    if (!reply) return false;
    const bool viewable = reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return viewable;
  }

  // The property holds one 32-bit number; fewer than four bytes count as no pid.
  std::optional<uint32_t> pid(WindowId id) {
    auto v = property(xcb_window_t(id), net_wm_pid_, XCB_ATOM_CARDINAL, 1);
    if (!v || v->size() < 4) return std::nullopt;
    uint32_t p = 0;
    std::memcpy(&p, v->data(), 4);
    return p;
  }

  std::optional<std::string> title(WindowId id) {
    // 1024 UTF-16 units hold at most 4096 bytes of UTF-8.
    if (auto v = property(xcb_window_t(id), net_wm_name_, utf8_string_, 1024)) return v;
    auto latin1 = property(xcb_window_t(id), XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 1024);
    if (!latin1) return std::nullopt;
    std::string out;
    // Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough: 0xE9 becomes
    // 0xC3 0xA9. The unsigned type keeps bytes from 0x80 up from turning negative.
    for (unsigned char c : *latin1) {
      if (c < 0x80) {
        out += char(c);
      } else {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
      }
    }
    return out;
  }

 private:
  bool ensure_connected() {
    if (conn_) return true;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    const auto now = Clock::now();
    if (last_attempt_ && now - *last_attempt_ < std::chrono::seconds(5)) return false;
    last_attempt_ = now;
    int screen_no = 0;
    conn_ = xcb_connect(nullptr, &screen_no);
    // xcb_connect returns a non-null object even on failure. It must be released and conn_
    // cleared, or the next call would take it for a live connection.
    if (xcb_connection_has_error(conn_)) {
      disconnect();
      return false;
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // DISPLAY may name a screen: ":0.1" gives screen_no 1 and one step here. Running out of
    // screens leaves rem at 0.
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      disconnect();
      return false;
    }
    root_ = it.data->root;
    client_list_ = atom("_NET_CLIENT_LIST");
    net_wm_pid_ = atom("_NET_WM_PID");
    net_wm_name_ = atom("_NET_WM_NAME");
    utf8_string_ = atom("UTF8_STRING");
    return true;
  }

  void disconnect() {
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
  }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
  }

  // The bytes of a property of the given type; none when it is absent or of another type.
  std::optional<std::string> property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type, uint32_t longs) {
    // longs counts 4-byte units, so 1024 asks for up to 4096 bytes. An atom that couldn't be
    // interned makes the property read as absent.
    if (!conn_ || name == XCB_ATOM_NONE) return std::nullopt;
    auto* reply = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, name, type, 0, longs), nullptr);
    if (!reply) return std::nullopt;
    std::optional<std::string> out;
    // The server answers type None for an absent property. Without the second test that would
    // match a requested type that is itself None, as when UTF8_STRING couldn't be interned.
    if (reply->type == type && reply->type != XCB_ATOM_NONE) {
      const int len = xcb_get_property_value_length(reply);
      out.emplace(static_cast<const char*>(xcb_get_property_value(reply)), size_t(std::max(0, len)));
    }
    std::free(reply);
    return out;
  }

  std::vector<xcb_window_t> client_list() {
    std::vector<xcb_window_t> out;
    auto v = property(root_, client_list_, XCB_ATOM_WINDOW, 65536);
    if (!v) return out;
    out.resize(v->size() / sizeof(xcb_window_t));
    std::memcpy(out.data(), v->data(), out.size() * sizeof(xcb_window_t));
    return out;
  }

  std::vector<xcb_window_t> root_children() {
    std::vector<xcb_window_t> out;
    auto* reply = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr);
    if (!reply) return out;
    const xcb_window_t* c = xcb_query_tree_children(reply);
    // The children lie inside the reply, so they are copied before it is freed.
    out.assign(c, c + xcb_query_tree_children_length(reply));
    std::free(reply);
    return out;
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t client_list_ = XCB_ATOM_NONE, net_wm_pid_ = XCB_ATOM_NONE, net_wm_name_ = XCB_ATOM_NONE,
             utf8_string_ = XCB_ATOM_NONE;
  std::optional<Clock::time_point> last_attempt_;
};

class LinuxMeetingSystem final : public MeetingSystem {
 public:
  // Identifies each stream by the first of these that is there: portal application id, Flatpak id,
  // executable link, reported binary, application name. A stream with none of them is left out,
  // and pid stays empty in the entries.
  std::vector<MicrophoneUser> microphone_users() override {
    std::vector<MicrophoneUser> users;
    for (const auto& s : pulse_.recording_streams()) {
      std::optional<uint32_t> pid;
      if (const auto* p = prop(s, PA_PROP_APPLICATION_PROCESS_ID)) pid = parse_pid(*p);
      // A stream whose process has gone since the listing is skipped: its id may already name
      // another process.
      if (pid && ::access(("/proc/" + std::to_string(*pid)).c_str(), F_OK) != 0) continue;

      std::optional<std::string> app_id;
      if (const auto* id = prop(s, "pipewire.access.portal.app_id")) app_id = *id;
      if (!app_id && pid) app_id = flatpak_app_id(*pid);
      if (app_id) {
        users.push_back(MicrophoneUser{*app_id, std::nullopt, *app_id, std::nullopt});
        continue;
      }

      std::optional<std::string> path;
      if (pid) path = read_link("/proc/" + std::to_string(*pid) + "/exe");
      if (!path) {
        if (const auto* b = prop(s, PA_PROP_APPLICATION_PROCESS_BINARY)) path = *b;
      }
      MicrophoneUser u;
      if (path) {
        u.name = file_name_of(*path);
        // A path ending in a slash has no file name, so the whole path serves as the name.
        if (u.name.empty()) u.name = *path;
        u.executable_path = path;
      } else if (const auto* n = prop(s, PA_PROP_APPLICATION_NAME)) {
        u.name = *n;
      } else {
        continue;
      }
      // One entry per application, however many streams it records.
      const bool seen = std::any_of(users.begin(), users.end(), [&](const MicrophoneUser& o) {
        return !o.package_id && !o.pid && o.name == u.name && o.executable_path == u.executable_path;
      });
      if (!seen) users.push_back(std::move(u));
    }
    return users;
  }

  std::vector<ProcessEntry> processes() override {
    std::vector<ProcessEntry> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
      // /proc also lists names such as "self" and "meminfo"; parse_pid turns these away.
      const auto pid = parse_pid(e->d_name);
      if (!pid) continue;
      // A process whose executable can't be read stays in the list without a path.
      out.push_back(ProcessEntry{*pid, read_link(std::string("/proc/") + e->d_name + "/exe")});
    }
    ::closedir(dir);
    return out;
  }

  void enumerate_windows(const std::function<bool(WindowId)>& visit) override { x11_.enumerate(visit); }
  // This and the two calls below use the connection that enumerate_windows opened; before that
  // they report false or nothing.
  bool window_visible(WindowId id) override { return x11_.visible(id); }
  std::optional<uint32_t> window_pid(WindowId id) override { return x11_.pid(id); }
  std::optional<std::string> window_title(WindowId id) override { return x11_.title(id); }

 private:
  PulseStreams pulse_;
  X11Windows x11_;
};

}  // namespace

// Connects to nothing yet: each source opens its connection when first asked for data.
std::unique_ptr<MeetingSystem> make_linux_meeting_system() { return std::make_unique<LinuxMeetingSystem>(); }

}  // namespace dz::meeting
