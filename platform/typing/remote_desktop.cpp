/*
 * Types text on Wayland by asking the desktop portal for a remote-control session and sending each
 * character as a keysym press and release. The steps depend on each other: open the bus
 * connection, create a session, select the keyboard, start, then send keys, with each portal
 * answer checked before the next step. A restore token read from the token file goes into the
 * selection, and a new one from the start answer is saved back. Keystrokes are asynchronous calls
 * that share one counter, and the function returns only after the last of them is answered.
 */
#include "platform/typing/remote_desktop.hpp"

#include <fmt/format.h>

#include <fstream>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/portal/portal.hpp"
#include "platform/typing/keyboard.hpp"

namespace dz::platform::typing {

namespace {

constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
constexpr uint32_t kKeyboard = 1;
constexpr uint32_t kPersistUntilRevoked = 2;
constexpr const char* kOtherOutput = "choose \"Copy to clipboard\" as the output mode in Settings > Dictation";

// Reads the first line only, without the line feed that the save adds. A file that is absent or
// cannot be read gives an empty string, the same as having no token.
std::string read_token(const std::filesystem::path& file) {
  if (file.empty()) return {};
  std::ifstream in(file);
  std::string token;
  std::getline(in, token);
  return token;
}

// The "&s" format borrows the text from `results`, so it is copied before the variant can go. An
// absent key or a value of another type gives an empty string.
std::string string_result(GVariant* results, const char* key) {
  const gchar* s = nullptr;
  return g_variant_lookup(results, key, "&s", &s) && s ? std::string(s) : std::string();
}

// Every NotifyKeyboardKeysym sent at once; the calls are answered in order, so the last answer
// means every key reached the portal. The first refusal is kept.
struct KeyCalls {
  // Calls sent and not yet answered. Each one holds a pointer to this object, so the count must
  // reach zero before the object goes out of scope.
  size_t outstanding = 0;
  std::string error;
};

// Runs while the connection's context is iterated. A refused or timed-out call is counted down
// too, otherwise the loops that wait on the count would never end.
void on_key_answer(GObject* source, GAsyncResult* res, gpointer data) {
  auto* calls = static_cast<KeyCalls*>(data);
  g_autoptr(GError) err = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
  if (err && calls->error.empty()) calls->error = portal::error_text(err);
  --calls->outstanding;
}

class Session {
 public:
  // Keeps a reference to the connection, which must outlive this object because the destructor
  // still sends Close over it.
  Session(portal::Connection& c, std::string handle) : c_(c), handle_(std::move(handle)) {}
  ~Session() {
    // The desktop's indicator of a controlled session goes as soon as we are done.
    (void)g_dbus_connection_call_sync(c_.bus(), portal::kBusName, handle_.c_str(), kSessionInterface, "Close", nullptr,
                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  const std::string& handle() const { return handle_; }

 private:
  portal::Connection& c_;
  std::string handle_;
};

}  // namespace

Result<> type_text_remote_desktop(std::u32string_view text, const RemoteDesktopOptions& options) {
  if (text.empty()) return {};
  std::vector<int32_t> keysyms;
  keysyms.reserve(text.size());
  for (char32_t c : text) keysyms.push_back(int32_t(keysym_for(c)));

  auto conn = portal::Connection::open();
  if (!conn)
    return fail(fmt::format("typing on Wayland goes through the desktop portal, and {}", conn.error().message()));
  const uint32_t version = conn->version(kInterface);
  if (version == 0)
    return fail(fmt::format(
        "typing on Wayland needs the desktop's RemoteDesktop portal, and this desktop offers none: {}", kOtherOutput));

  const std::string session_token = portal::Connection::token("typing");
  auto created = conn->request(kInterface, "CreateSession", {},
                               g_variant_new_parsed("{'session_handle_token': <%s>}", session_token.c_str()),
                               "the desktop did not open a typing session", options.answer_wait);
  if (!created) return std::unexpected(created.error());
  g_autoptr(GVariant) opened = *created;
  const std::string handle = string_result(opened, "session_handle");
  if (handle.empty()) return fail("the desktop did not open a typing session: its answer named no session");
  // From here on every return, early or not, closes the session. It is declared after `conn`, so
  // it is destroyed first.
  Session session(*conn, handle);

  GVariantBuilder select;
  g_variant_builder_init(&select, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&select, "{sv}", "types", g_variant_new_uint32(kKeyboard));
  // Persistence came with version 2: older portals ask every time.
  const std::string restore = version >= 2 ? read_token(options.token_file) : std::string();
  // Without a token file no persistence is asked for, since the token could not be kept for the
  // next run.
  if (version >= 2 && !options.token_file.empty()) {
    g_variant_builder_add(&select, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
    if (!restore.empty())
      g_variant_builder_add(&select, "{sv}", "restore_token", g_variant_new_string(restore.c_str()));
  }
  auto selected =
      conn->request(kInterface, "SelectDevices", {g_variant_new_object_path(handle.c_str())},
                    g_variant_builder_end(&select), "the desktop did not offer its keyboard", options.answer_wait);
  if (!selected) return std::unexpected(selected.error());
  g_autoptr(GVariant) offered = *selected;

  auto started =
      conn->request(kInterface, "Start", {g_variant_new_object_path(handle.c_str()), g_variant_new_string("")}, nullptr,
                    "the desktop did not allow typing", options.answer_wait);
  if (!started) {
    return fail(fmt::format("{}; allow it when the desktop asks, or {}", started.error().message(), kOtherOutput));
  }
  g_autoptr(GVariant) allowed = *started;
  uint32_t devices = 0;
  (void)g_variant_lookup(allowed, "devices", "u", &devices);
  const std::string token = string_result(allowed, "restore_token");
  // An unchanged token is not written again.
  if (!options.token_file.empty() && !token.empty() && token != restore) {
    // A token is good for one restore: the next session needs this new one. Without it the
    // desktop asks again next time, which is no reason to fail this one.
    std::error_code ec;
    std::filesystem::create_directories(options.token_file.parent_path(), ec);
    (void)replace_file(options.token_file, token + "\n", 0600);
  }
  // `devices` is a bit mask: 3 includes the keyboard bit 1 and passes, 2 does not. It stays 0, and
  // fails here, when the answer lacks it.
  if ((devices & kKeyboard) == 0)
    return fail(
        fmt::format("the desktop allowed a session without the keyboard, so nothing can be typed; {}", kOtherOutput));

  // The bus allows a connection only so many unanswered calls: a window of them in flight.
  constexpr size_t kInFlight = 256;
  KeyCalls calls;
  // GDBus delivers an answer to the context that was the thread default when the call was made.
  // Without this push the answers would not arrive on the context iterated below, and the waits
  // could hang.
  g_main_context_push_thread_default(conn->context());
  for (int32_t sym : keysyms) {
    // 1 is press and 0 is release. Two calls per character fill the window of 256 after 128
    // characters, so the press of the 129th waits for an answer.
    for (uint32_t state : {1u, 0u}) {
      while (calls.outstanding >= kInFlight) g_main_context_iteration(conn->context(), TRUE);
      ++calls.outstanding;
      // The null stands for an empty options dictionary.
      g_dbus_connection_call(conn->bus(), portal::kBusName, portal::kObjectPath, kInterface, "NotifyKeyboardKeysym",
                             g_variant_new("(oa{sv}iu)", handle.c_str(), nullptr, sym, state), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, on_key_answer, &calls);
    }
  }
  while (calls.outstanding > 0) g_main_context_iteration(conn->context(), TRUE);
  g_main_context_pop_thread_default(conn->context());
  // A refusal does not stop the loop: the remaining keys are still sent, so part of the text may
  // have been typed when this fails.
  if (!calls.error.empty()) return fail("the desktop refused a keystroke: " + calls.error);
  return {};
}

}  // namespace dz::platform::typing
