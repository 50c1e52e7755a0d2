/*
 * Makes blocking portal calls over D-Bus on a connection that has its own main context. A request
 * first subscribes to the Response signal on a predicted object path, then makes the method call,
 * then iterates the private context until the callback fills a Pending on the stack or the
 * deadline passes. Calls without a request object and version queries go straight over the bus.
 * The context has to be the thread default whenever the connection is opened or a signal is
 * subscribed, since GDBus picks the delivery context at that moment.
 */
#include "platform/portal/portal.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/glib_raii.hpp"

namespace dz::platform::portal {

// Shortens the error's message in place and leaves the error with the caller; null is passed on to
// glib_message.
std::string error_text(GError* err) {
  // The remote error's name says which portal failed; the message is what people read.
  if (err != nullptr) g_dbus_error_strip_remote_error(err);
  return glib_message(err);
}

namespace {

constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

// Takes ownership of the error and frees it once the text has been built, for use inside a return
// expression.
std::string take_error(GError* err) {
  g_autoptr(GError) owned = err;
  return error_text(owned);
}

// The request path the portal will use for `token`: known before the call, so that the Response
// subscription is in place before the portal can send it.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  // The unique name becomes one path element: ":1.42" with token "dz_req_900_1" ends in
  // "/request/1_42/dz_req_900_1".
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return fmt::format("{}/request/{}/{}", kObjectPath, sender, token);
}

// Filled by on_response through a raw pointer, so it must outlive the subscription. The code
// starts as a failure; 0 can only come from a real Response.
struct Pending {
  bool answered = false;
  uint32_t code = 2;
  GVariant* results = nullptr;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
  auto* p = static_cast<Pending*>(data);
  // Only the first Response counts; a second would overwrite results and leak the reference held
  // there.
  if (p->answered) return;
  p->answered = true;
  // The "@" format hands over a new reference to the dictionary, which request either releases or
  // passes to its caller.
  g_variant_get(params, "(u@a{sv})", &p->code, &p->results);
}

guint subscribe(GDBusConnection* bus, const std::string& path, Pending* pending) {
  return g_dbus_connection_signal_subscribe(bus, kBusName, kRequestInterface, "Response", path.c_str(), nullptr,
                                            G_DBUS_SIGNAL_FLAGS_NONE, on_response, pending, nullptr);
}

}  // namespace

std::string response_text(uint32_t code) {
  return code == 1 ? "the request was refused or cancelled on the desktop"
                   : "the desktop could not complete the request";
}

std::string Connection::token(std::string_view prefix) {
  // The process id separates programs and the atomic counter separates calls, also across threads.
  // The counter is shared by all prefixes and starts at 1.
  static std::atomic<unsigned> counter{0};
  return fmt::format("dz_{}_{}_{}", prefix, ::getpid(), counter.fetch_add(1) + 1);
}

Result<Connection> Connection::open() {
  GError* err = nullptr;
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) return fail("the session bus is not there: " + take_error(err));
  GMainContext* context = g_main_context_new();
  // The connection's signals go to the thread-default context at subscription time: ours.
  g_main_context_push_thread_default(context);
  GDBusConnection* bus =
      g_dbus_connection_new_for_address_sync(address,
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &err);
  g_main_context_pop_thread_default(context);
  if (!bus) {
    g_main_context_unref(context);
    return fail("cannot connect to the session bus: " + take_error(err));
  }
  // Losing the bus must surface as failed calls and not end the whole process.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return Connection(bus, context);
}

// The source is emptied so that its destructor neither closes the bus nor releases the context a
// second time.
Connection::Connection(Connection&& other) noexcept : bus_(other.bus_), context_(other.context_) {
  other.bus_ = nullptr;
  other.context_ = nullptr;
}

Connection::~Connection() {
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (context_) {
    // Whatever the closing queued for our context is dropped with it.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }
}

// Get wraps the property in a variant, so the value is unpacked before its type is checked. A call
// error, a wait beyond 5 seconds or a type other than uint32 gives 0.
uint32_t Connection::version(const char* interface) {
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(bus_, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return 0;
  g_autoptr(GVariant) inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  return g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : 0;
}

// A floating args is consumed by the call. The reply's content is dropped; only success or failure
// within 10 seconds is told.
Result<> Connection::call(const char* interface, const char* method, GVariant* args, std::string_view what) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, kBusName, kObjectPath, interface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (!reply) return fail(fmt::format("{}: {}", what, take_error(err)));
  g_variant_unref(reply);
  return {};
}

Result<GVariant*> Connection::request(const char* interface, const char* method,
                                      std::initializer_list<GVariant*> leading, GVariant* options,
                                      std::string_view what, std::chrono::milliseconds wait) {
  const std::string token = Connection::token("req");
  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
  if (options) {
    // Sinking the floating reference makes it ours, so the unref after the copy frees it. The keys
    // are borrowed from options and need it alive during the loop, while each value is a reference
    // of its own.
    g_variant_ref_sink(options);
    GVariantIter it;
    g_variant_iter_init(&it, options);
    const gchar* key;
    GVariant* value;
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
      g_variant_builder_add(&opts, "{sv}", key, value);
      g_variant_unref(value);
    }
    g_variant_unref(options);
  }
  g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  std::vector<GVariant*> items(leading);
  items.push_back(g_variant_builder_end(&opts));

  Pending pending;
  // Makes subscribe deliver to context_. Each way out below has to pop it again, or later GLib
  // work on this thread would land here.
  g_main_context_push_thread_default(context_);
  std::string path = request_path(bus_, token);
  guint sub = subscribe(bus_, path, &pending);
  GError* err = nullptr;
  // The call does not iterate context_, so a Response that arrives meanwhile stays queued there
  // until the loop below runs it.
  GVariant* reply = g_dbus_connection_call_sync(bus_, kBusName, kObjectPath, interface, method,
                                                g_variant_new_tuple(items.data(), items.size()), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(bus_, sub);
    g_main_context_pop_thread_default(context_);
    return fail(fmt::format("{}: {}", what, take_error(err)));
  }
  const gchar* handle = nullptr;
  // The handle is borrowed from reply, so it is compared and copied into path before reply is
  // released.
  g_variant_get(reply, "(&o)", &handle);
  if (path != handle) {
    // A portal older than the handle_token convention picks its own path.
    g_dbus_connection_signal_unsubscribe(bus_, sub);
    path = handle;
    sub = subscribe(bus_, path, &pending);
  }
  g_variant_unref(reply);

  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool timed_out = false;
  // One iteration may dispatch something other than our Response, so the flag and the remaining
  // time are checked anew each round. With a wait of 30000 ms and 12000 gone, the next timer gets
  // 18000.
  while (!pending.answered) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // A timer wakes the blocking iteration at the deadline.
    GSource* timer = g_timeout_source_new(guint(left.count()));
    g_source_set_callback(
        timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context_);
    g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  // The callback writes to pending on this stack frame, so the subscription ends before the
  // function can return.
  g_dbus_connection_signal_unsubscribe(bus_, sub);
  g_main_context_pop_thread_default(context_);
  if (timed_out) {
    // Nobody answered: the dialog, if any, goes away with the request.
    g_dbus_connection_call(bus_, kBusName, path.c_str(), kRequestInterface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    // Close is sent without waiting for a reply; the flush pushes it out even if the connection is
    // closed right after.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    return fail(fmt::format("{}: no answer from the desktop within {} s", what, wait.count() / 1000));
  }
  if (pending.code != 0) {
    // On failure the results do not reach the caller, so their reference is dropped here.
    if (pending.results) g_variant_unref(pending.results);
    return fail(fmt::format("{}: {}", what, response_text(pending.code)));
  }
  return pending.results;
}

}  // namespace dz::platform::portal
