// Keep-awake over D-Bus through GIO.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <fmt/format.h>
#include <optional>
#include <utility>

#include "platform/keepawake/inhibitor.hpp"

namespace dz::keepawake {

namespace {

Error gerror_take(GError* e, const char* what) {
  Error out(fmt::format("{}: {}", what, e ? e->message : "unknown error"));
  if (e) g_error_free(e);
  return out;
}

class DbusRequest final : public PowerRequest {
 public:
  ~DbusRequest() override {
    if (sleep_fd >= 0) ::close(sleep_fd);  // closing the lock's descriptor ends the inhibition
    if (session && cookie) {
      GVariant* r = g_dbus_connection_call_sync(
          session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
          "UnInhibit", g_variant_new("(u)", *cookie), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    if (session) g_object_unref(session);
  }
  int sleep_fd = -1;
  GDBusConnection* session = nullptr;
  std::optional<uint32_t> cookie;
};

class DbusInhibitor final : public Inhibitor {
 public:
  Result<std::unique_ptr<PowerRequest>> hold(bool display, bool idle) override {
    auto req = std::make_unique<DbusRequest>();
    if (idle) {
      GError* err = nullptr;
      GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
      if (!system) return std::unexpected(gerror_take(err, "could not reach the system bus"));
      GUnixFDList* fds = nullptr;
      // Idle only: a "sleep" lock in block mode would also stop the user's own suspend (the lid,
      // the menu) for as long as the work runs.
      GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
          system, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
          g_variant_new("(ssss)", "idle", kApplication, kReason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &err);
      g_object_unref(system);
      if (!r) return std::unexpected(gerror_take(err, "logind refused the inhibitor lock"));
      gint32 index = -1;
      g_variant_get(r, "(h)", &index);
      g_variant_unref(r);
      req->sleep_fd = fds ? g_unix_fd_list_get(fds, index, &err) : -1;
      if (fds) g_object_unref(fds);
      if (req->sleep_fd < 0) return std::unexpected(gerror_take(err, "logind sent no inhibitor lock"));
    }
    if (display) {
      GError* err = nullptr;
      req->session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
      if (!req->session) return std::unexpected(gerror_take(err, "could not reach the session bus"));
      GVariant* r = g_dbus_connection_call_sync(req->session, "org.freedesktop.ScreenSaver",
                                                "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                                "Inhibit", g_variant_new("(ss)", kAppId, kReason.c_str()),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
      if (!r) return std::unexpected(gerror_take(err, "the screen saver refused the inhibition"));
      uint32_t cookie = 0;
      g_variant_get(r, "(u)", &cookie);
      g_variant_unref(r);
      req->cookie = cookie;
    }
    return std::unique_ptr<PowerRequest>(std::move(req));
  }
};

class RecordedRequest final : public PowerRequest {
 public:
  explicit RecordedRequest(std::shared_ptr<RecordingInhibitor::Log> log) : log_(std::move(log)) {}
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
  if (std::exchange(log_->fail_next, false)) {
    log_->lines.push_back("failed");
    return fail("refused by the test");
  }
  log_->lines.push_back(fmt::format("hold display={} idle={}", display ? 1 : 0, idle ? 1 : 0));
  return std::unique_ptr<PowerRequest>(std::make_unique<RecordedRequest>(log_));
}

}  // namespace dz::keepawake
