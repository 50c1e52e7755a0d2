#include "platform/launcher_entry.hpp"

#include <gio/gio.h>

#include <algorithm>

namespace dz::platform {
namespace {

class LauncherEntry final : public TaskbarProgressSink {
 public:
  explicit LauncherEntry(std::string desktop_id) : app_uri_("application://" + std::move(desktop_id)) {}
  ~LauncherEntry() override {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  Result<> set_progress(const TaskbarProgress& p) override {
    std::lock_guard lock(mutex_);
    if (bus_ == nullptr) {
      GError* err = nullptr;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
      if (bus_ == nullptr) {
        std::string msg = err != nullptr ? err->message : "no session bus";
        if (err != nullptr) g_error_free(err);
        return fail("failed to connect to the session bus", Error(msg));
      }
    }
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    const double fraction = static_cast<double>(std::min<uint64_t>(p.value, 100)) / 100.0;
    g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(fraction));
    if (p.status == TaskbarProgress::Status::None) {
      g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(FALSE));
    } else {
      g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(TRUE));
    }
    GError* err = nullptr;
    const gboolean ok = g_dbus_connection_emit_signal(bus_, nullptr, "/com/canonical/unity/launcherentry/progress",
                                                      "com.canonical.Unity.LauncherEntry", "Update",
                                                      g_variant_new("(sa{sv})", app_uri_.c_str(), &props), &err);
    if (!ok) {
      std::string msg = err != nullptr ? err->message : "unknown error";
      if (err != nullptr) g_error_free(err);
      return fail("failed to send the launcher entry update", Error(msg));
    }
    return {};
  }

 private:
  std::mutex mutex_;
  std::string app_uri_;
  GDBusConnection* bus_ = nullptr;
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
