// Keep-awake over D-Bus through GIO.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <fmt/format.h>
#include <optional>
#include <utility>

#include "platform/glib_raii.hpp"
#include "platform/keepawake/inhibitor.hpp"

namespace dz::keepawake {

namespace {

// Holds up to two separate grants: a descriptor from logind and a screen saver cookie. Each has an
// empty state (-1 or no value), so the destructor gives back just what was obtained, even for a
// request that hold() abandoned halfway.
class DbusRequest final : public PowerRequest {
 public:
  ~DbusRequest() override {
    if (sleep_fd >= 0) ::close(sleep_fd);  // closing the lock's descriptor ends the inhibition
    // The cookie is stored only after a successful Inhibit reply, so a refused request sends no
    // UnInhibit. The members outlive the destructor body, so the connection is still open for this
    // call. It blocks for up to 5 seconds and its failure is ignored.
    if (session && cookie) {
      g_autoptr(GVariant) r = g_dbus_connection_call_sync(
          session.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
          "UnInhibit", g_variant_new("(u)", *cookie), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }
  }
  int sleep_fd = -1;
  platform::GObjectPtr<GDBusConnection> session;
  std::optional<uint32_t> cookie;
};

class DbusInhibitor final : public Inhibitor {
 public:
  // Takes the idle lock first, then the display inhibition. An early return destroys req, which
  // releases the part already taken, so the caller gets both or an error. With both flags false it
  // returns a request that holds nothing.
  Result<std::unique_ptr<PowerRequest>> hold(bool display, bool idle) override {
    auto req = std::make_unique<DbusRequest>();
    if (idle) {
      g_autoptr(GError) err = nullptr;
      g_autoptr(GDBusConnection) system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
      if (!system) return std::unexpected(platform::glib_error("could not reach the system bus", err));
      g_autoptr(GUnixFDList) fds = nullptr;
      // Idle only: a "sleep" lock in block mode would also stop the user's own suspend (the lid,
      // the menu) for as long as the work runs.
      g_autoptr(GVariant) r = g_dbus_connection_call_with_unix_fd_list_sync(
          system, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
          g_variant_new("(ssss)", "idle", kApplication, kReason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &err);
      if (!r) return std::unexpected(platform::glib_error("logind refused the inhibitor lock", err));
      gint32 index = -1;
      g_variant_get(r, "(h)", &index);
      // The reply carries an index into the descriptor list, not a descriptor. g_unix_fd_list_get
      // duplicates the entry, so the lock survives when the list is freed and closes its own
      // copies.
      req->sleep_fd = fds ? g_unix_fd_list_get(fds, index, &err) : -1;
      if (req->sleep_fd < 0) return std::unexpected(platform::glib_error("logind sent no inhibitor lock", err));
    }
    if (display) {
      g_autoptr(GError) err = nullptr;
      req->session.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
      if (!req->session) return std::unexpected(platform::glib_error("could not reach the session bus", err));
      g_autoptr(GVariant) r = g_dbus_connection_call_sync(
          req->session.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
          "org.freedesktop.ScreenSaver", "Inhibit", g_variant_new("(ss)", kAppId, kReason.c_str()),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      if (!r) return std::unexpected(platform::glib_error("the screen saver refused the inhibition", err));
      uint32_t cookie = 0;
      g_variant_get(r, "(u)", &cookie);
      req->cookie = cookie;
    }
    return std::unique_ptr<PowerRequest>(std::move(req));
  }
};

class RecordedRequest final : public PowerRequest {
 public:
  explicit RecordedRequest(std::shared_ptr<RecordingInhibitor::Log> log) : log_(std::move(log)) {}
  // The log is shared, so a request can outlive the inhibitor that made it and still record its
  // release.
  ~RecordedRequest() override {
    std::lock_guard lock(log_->mutex);
    log_->lines.push_back("release");
  }

 private:
  std::shared_ptr<RecordingInhibitor::Log> log_;
};

}  // namespace

std::unique_ptr<Inhibitor> dbus_inhibitor() { return std::make_unique<DbusInhibitor>(); }

Result<std::unique_ptr<PowerRequest>> RecordingInhibitor::hold(bool display, bool idle) {
  std::lock_guard lock(log_->mutex);
  // Reading and clearing the flag in one step makes just one hold() fail; the next one succeeds
  // unless the flag is set again.
  if (std::exchange(log_->fail_next, false)) {
    log_->lines.push_back("failed");
    return fail("refused by the test");
  }
  log_->lines.push_back(fmt::format("hold display={} idle={}", display ? 1 : 0, idle ? 1 : 0));
  return std::unique_ptr<PowerRequest>(std::make_unique<RecordedRequest>(log_));
}

}  // namespace dz::keepawake
