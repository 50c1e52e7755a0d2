// The desktop portals (org.freedesktop.portal.Desktop on the session bus): what Wayland offers a
// program in place of X11's free access to the keyboard. A portal call answers with a request
// object whose Response signal carries the outcome, often after the user has been asked.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace dz::platform::portal {

inline constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";

// What a failed portal call's error says (glib_message), without the D-Bus name of a remote error.
std::string error_text(GError* err);

// A private connection to the session bus with a main context of its own: the portal's signals
// arrive only where that context is iterated, never on the program's default one.
class Connection {
 public:
  static Result<Connection> open();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  GDBusConnection* bus() const { return bus_; }
  GMainContext* context() const { return context_; }

  // The interface's "version" property; 0 when the portal or the interface is not there.
  uint32_t version(const char* interface);

  // Calls `method` of `interface` with the `leading` arguments and then `options` (a{sv}, both
  // floating; null for none) with a fresh "handle_token" added, and waits at most `wait` for the
  // request's Response. Answers its results (a{sv}, owned by the caller); a cancelled or failed
  // request is an error that names `what`.
  Result<GVariant*> request(const char* interface, const char* method, std::initializer_list<GVariant*> leading,
                            GVariant* options, std::string_view what, std::chrono::milliseconds wait);

  // A method call answered directly (no request object).
  Result<> call(const char* interface, const char* method, GVariant* args, std::string_view what);

  // A token unique within this process, for handle_token and session_handle_token.
  static std::string token(std::string_view prefix);

 private:
  Connection(GDBusConnection* bus, GMainContext* context) : bus_(bus), context_(context) {}
  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
};

// Why the portal said no, as the user reads it: 1 is the user's own refusal, 2 anything else.
std::string response_text(uint32_t code);

}  // namespace dz::platform::portal
