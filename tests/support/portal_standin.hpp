// The portal stand-in (tests/support/portal_standin.py) on a private session bus, with the
// environment of a Wayland session: the bus address and WAYLAND_DISPLAY are set while it lives
// and put back after. Make it after anything else that sets DBUS_SESSION_BUS_ADDRESS.
#pragma once

#include <gio/gio.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_program.hpp"

namespace dz::test {

class PortalStandIn {
 public:
  // `flags`: the stand-in's own options, e.g. {"--refuse", "start"}.
  explicit PortalStandIn(std::vector<std::string> flags = {}) {
    save("DBUS_SESSION_BUS_ADDRESS");
    save("WAYLAND_DISPLAY");
    save("XDG_SESSION_TYPE");
    bus_ = std::make_unique<ChildProgram>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
    address_ = bus_->wait_line([](const std::string& l) { return !l.empty(); }, std::chrono::seconds(10)).value_or("");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-dz-test", 1);
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    // Quiet: nothing reads its output after the ready line, and a full pipe would stall it.
    std::vector<std::string> argv = {"/usr/bin/python3", DZ_PORTAL_STANDIN, "--quiet"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    portal_ = std::make_unique<ChildProgram>(argv);
    ready_ = portal_
                 ->wait_line([](const std::string& l) { return l.find("\"ready\"") != std::string::npos; },
                             std::chrono::seconds(15))
                 .has_value();
  }
  ~PortalStandIn() {
    portal_.reset();
    bus_.reset();
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  PortalStandIn(const PortalStandIn&) = delete;
  PortalStandIn& operator=(const PortalStandIn&) = delete;

  bool ready() const { return ready_ && !address_.empty(); }

  // The calls it took so far, each as the stand-in printed it.
  std::vector<nlohmann::json> calls() { return nlohmann::json::parse(control("Calls", nullptr).value_or("[]")); }
  std::vector<nlohmann::json> calls_named(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (auto& c : calls())
      if (c.value("call", "") == name) out.push_back(c);
    return out;
  }
  void activate(const std::string& id) { (void)control("Activate", g_variant_new("(s)", id.c_str())); }
  void deactivate(const std::string& id) { (void)control("Deactivate", g_variant_new("(s)", id.c_str())); }

 private:
  // A call on the stand-in's control interface; the answer's text when it has one.
  std::optional<std::string> control(const char* method, GVariant* args) {
    GError* err = nullptr;
    GDBusConnection* c =
        g_dbus_connection_new_for_address_sync(address_.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &err);
    if (!c) {
      g_error_free(err);
      if (args) g_variant_unref(g_variant_ref_sink(args));
      return std::nullopt;
    }
    GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.portal.Desktop",
                                                  "/org/freedesktop/portal/desktop", "org.dividavido.PortalStandIn",
                                                  method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    std::optional<std::string> out;
    if (reply) {
      if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
        const gchar* s = nullptr;
        g_variant_get(reply, "(&s)", &s);
        out = s;
      } else {
        out = "";
      }
      g_variant_unref(reply);
    } else {
      g_error_free(err);
    }
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return out;
  }

  void save(const char* name) {
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::unique_ptr<ChildProgram> bus_;
  std::unique_ptr<ChildProgram> portal_;
  std::string address_;
  bool ready_ = false;
};

}  // namespace dz::test
