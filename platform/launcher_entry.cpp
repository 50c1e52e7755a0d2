/*
 * Broadcasts taskbar progress as a D-Bus signal and, for tests, offers a sink that stores each
 * update instead. The sending sink opens the session bus on first use and keeps the connection for
 * later updates. Each sink guards its state with its own mutex, so updates may come from several
 * threads.
 */
#include "platform/launcher_entry.hpp"

#include <gio/gio.h>

#include <algorithm>

#include "platform/glib_raii.hpp"

namespace dz::platform {
namespace {

class LauncherEntry final : public TaskbarProgressSink {
 public:
  explicit LauncherEntry(std::string desktop_id) : app_uri_("application://" + std::move(desktop_id)) {}

  Result<> set_progress(const TaskbarProgress& p) override {
    std::lock_guard lock(mutex_);
    // A failed connection leaves bus_ null, so the next update tries again.
    if (bus_ == nullptr) {
      g_autoptr(GError) err = nullptr;
      bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
      if (bus_ == nullptr)
        return fail("failed to connect to the session bus", Error(glib_message(err, "no session bus")));
    }
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // Clamping keeps the fraction within 0 to 1: 45 gives 0.45 and 250 gives 1.0.
    const double fraction = static_cast<double>(std::min<uint64_t>(p.value, 100)) / 100.0;
    g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(fraction));
    if (p.status == TaskbarProgress::Status::None) {
      g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(FALSE));
    } else {
      g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(TRUE));
    }
    g_autoptr(GError) err = nullptr;
    // The null destination makes this a broadcast, so success does not show that a dock received
    // it. g_variant_new consumes the builder, which needs no clearing afterwards.
    const gboolean ok = g_dbus_connection_emit_signal(
        bus_.get(), nullptr, "/com/canonical/unity/launcherentry/progress", "com.canonical.Unity.LauncherEntry",
        "Update", g_variant_new("(sa{sv})", app_uri_.c_str(), &props), &err);
    if (!ok) return fail("failed to send the launcher entry update", Error(glib_message(err)));
    return {};
  }

 private:
  std::mutex mutex_;
  std::string app_uri_;
  GObjectPtr<GDBusConnection> bus_;
};

}  // namespace

std::shared_ptr<TaskbarProgressSink> launcher_entry_progress(std::string desktop_id) {
  return std::make_shared<LauncherEntry>(std::move(desktop_id));
}

Result<> RecordingTaskbarProgress::set_progress(const TaskbarProgress& progress) {
  std::lock_guard lock(mutex_);
  calls_.push_back(progress);
  return {};
}

std::vector<TaskbarProgress> RecordingTaskbarProgress::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace dz::platform
