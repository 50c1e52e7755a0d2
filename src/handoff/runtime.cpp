/*
 * Starts, restores and stops the endpoint that phones connect to, and keeps the running one in a
 * slot on the app. A start goes from the stored key and the network settings to a bound endpoint,
 * then to a router whose handler carries the app and the authorization signal. The slot's mutex
 * guards the state and the stop counter; starting and shutting down happen outside it, so a
 * restore looks at the slot again before it installs its result. Each teardown closes the signal
 * first, then drops the relay, then the router.
 */
#include "src/handoff/runtime.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log.hpp"
#include "src/core/error.hpp"
#include "src/handoff/activity.hpp"
#include "src/handoff/pairing_store.hpp"
#include "src/handoff/protocol.hpp"
#include "src/settings/config.hpp"

namespace dz::handoff {

namespace {

constexpr const char* kRuntimeTarget = "dividavido_zavozaduzo::handoff";

// An IPv6 address has colons of its own, so brackets mark where its port begins.
std::string address_text(const p2p::Address& a) {
  return a.address().is_v6() ? fmt::format("[{}]:{}", a.address().to_string(), a.port())
                             : fmt::format("{}:{}", a.address().to_string(), a.port());
}

}  // namespace

// Several bumps before a waiter runs collapse into one wake-up: a waiter that saw 3 may next see
// 5.
void AuthorizationSignal::bump() {
  {
    std::lock_guard lock(mutex_);
    ++version_;
  }
  cv_.notify_all();
}

// Final, since no method reopens the signal. Closing it again changes nothing, so a shutdown can
// close it before the destructor does.
void AuthorizationSignal::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

uint64_t AuthorizationSignal::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

AuthorizationSignal::Seen AuthorizationSignal::wait_change(uint64_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first sleep, so a bump between the caller's version() and
  // this wait is not lost. After a timeout the returned version still equals `seen`.
  cv_.wait_for(lock, limit, [&] { return closed_ || version_ != seen; });
  return {closed_, version_};
}

// The relay was built on the router's endpoint, so it must go while that endpoint still exists.
HandoffState::~HandoffState() {
  if (authorization_changes) authorization_changes->close();
  relay.reset();
  router.reset();
}

std::shared_ptr<HandoffRuntime> handoff_runtime(shell::App& app) {
  if (auto s = app.state<HandoffRuntime>()) return s;
  auto made = std::make_shared<HandoffRuntime>();
  // Two first callers can each make a slot, but only the one whose object was kept registers the
  // exit step.
  auto kept = app.manage(made);
  // After the exit sequence's own steps (registered before the setup), which end the server's
  // requests first.
  if (kept == made) {
    app.on_run_event([](shell::App& a, shell::RunEvent event) {
      if (event == shell::RunEvent::ExitRequested || event == shell::RunEvent::Exit) drop_handoff_at_exit(a);
    });
  }
  return kept;
}

// Starts from the defaults and replaces just the settings that are present with the right type.
HandoffNetwork read_handoff_network(const shell::App& app) {
  HandoffNetwork network;
  auto store = open_config_store(app);
  if (!store) return network;
  auto v = (*store)->get(kNetworkKey);
  if (!v || !v->is_object()) return network;
  if (auto it = v->find("listen"); it != v->end() && it->is_array()) {
    std::vector<std::string> listen;
    for (const auto& item : *it)
      if (item.is_string()) listen.push_back(item.get<std::string>());
    // An array replaces the default list even when it holds no strings; the bind then fails with
    // "no listen address".
    network.listen = std::move(listen);
  }
  if (auto it = v->find("lan"); it != v->end() && it->is_boolean()) network.lan = it->get<bool>();
  if (auto it = v->find("rendezvousUrl"); it != v->end() && it->is_string()) {
    auto url = it->get<std::string>();
    if (url.find_first_not_of(" \t\r\n") != std::string::npos) network.rendezvous_url = std::move(url);
  }
  return network;
}

namespace {

// The relay's ICE gathers the addresses the endpoint listens on, unless one is a wildcard (then
// every interface); the record lists the bound addresses a peer could dial.
p2p::RelaySettings relay_settings(const std::string& url, const std::vector<p2p::Address>& listen) {
  p2p::RelaySettings settings;
  settings.rendezvous_url = url;
  for (const auto& a : listen) {
    if (a.address().is_unspecified()) {
      // A wildcard covers the specific addresses gathered before it, so they are dropped and the
      // rest of the list is not read.
      settings.ice.local_addresses.clear();
      break;
    }
    settings.ice.local_addresses.push_back(a.address().to_string());
  }
  settings.on_change = [url](bool reachable, const std::string& why) {
    if (reachable)
      DZ_INFO(kRuntimeTarget, "handoff relay: published at {}", url);
    else
      DZ_WARN(kRuntimeTarget, "handoff relay: {}; retrying", why);
  };
  return settings;
}

}  // namespace

Result<BoundEndpoint> bind_handoff_endpoint(const HandoffNetwork& network, const p2p::SecretKey& key) {
  p2p::EndpointConfig config;
  config.key = key;
  config.alpns = {kHandoffAlpn};
  for (const auto& text : network.listen) {
    auto address = p2p::parse_address(text);
    // One bad entry fails the whole bind instead of leaving the endpoint on fewer addresses than
    // were asked for.
    if (!address) return fail(fmt::format("invalid listen address {}: {}", text, address.error()));
    config.listen.push_back(*address);
  }
  if (config.listen.empty()) return fail("no listen address");
  if (network.lan)
    config.lan = p2p::LanOptions{{}, [](const p2p::LanState& s) { DZ_INFO(kRuntimeTarget, "{}", p2p::describe(s)); }};
  // Copied before the config is moved away: the relay settings need the configured addresses,
  // wildcards included, not the bound ones.
  const auto listen = config.listen;
  auto endpoint = p2p::Endpoint::bind(std::move(config));
  if (!endpoint) return fail(endpoint.error());
  BoundEndpoint bound{std::move(*endpoint), nullptr};
  if (network.rendezvous_url) {
    std::vector<std::string> addresses;
    for (const auto& a : bound.endpoint->local_addresses())
      if (!a.address().is_unspecified()) addresses.push_back(address_text(a));
    auto relay = p2p::RelayListener::keep(*bound.endpoint, key, relay_settings(*network.rendezvous_url, listen),
                                          std::move(addresses));
    if (relay)
      bound.relay = std::move(*relay);
    else
      DZ_WARN(kRuntimeTarget, "handoff relay is off: {}", relay.error());
  }
  return bound;
}

Result<std::unique_ptr<HandoffState>> start_handoff_endpoint(shell::App& app) {
  auto dir = handoff_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  auto loaded = p2p::load_or_create_key(*dir);
  if (!loaded) return fail(loaded.error());
  if (loaded->regenerated)
    DZ_WARN(kRuntimeTarget, "handoff secret key at {} is malformed, regenerating", (*dir / "endpoint.key").string());
  // An update that changes nothing: if the pairing config cannot be updated, the start fails here,
  // before the endpoint is bound.
  if (auto r = update_pairing_config(app, [](PairingConfig&) -> Result<> { return {}; }); !r)
    return std::unexpected(r.error());

  auto bound = bind_handoff_endpoint(read_handoff_network(app), loaded->key);
  if (!bound) return fail(fmt::format("failed to bind handoff endpoint: {}", bound.error().message()));
  auto& endpoint = bound->endpoint;
  auto state = std::make_unique<HandoffState>();
  state->endpoint_id = endpoint->id();
  state->addresses = endpoint->local_addresses();
  DZ_INFO(kRuntimeTarget, "handoff endpoint bound: {}", state->endpoint_id);
  std::vector<std::string> where;
  for (const auto& a : state->addresses) where.push_back(address_text(a));
  DZ_INFO(kRuntimeTarget, "handoff endpoint listening on {}", fmt::join(where, ", "));

  state->authorization_changes = std::make_shared<AuthorizationSignal>();
  // The version is read before the router runs, so a later bump leaves the signal at a different
  // version from the one the handlers hold.
  HandoffHandler handler{&app, state->authorization_changes, state->authorization_changes->version()};
  // Only the pointer moves; the endpoint object stays where it is, so the relay made on it still
  // refers to it.
  state->router = std::make_unique<p2p::Router>(std::move(endpoint));
  state->relay = std::move(bound->relay);
  state->router->add(kHandoffAlpn, [handler](p2p::Connection c) { handle_handoff_connection(handler, std::move(c)); });
  state->router->spawn();
  return state;
}

// Takes ownership for an orderly stop; null does nothing. The destructor's own close then has no
// effect, and it frees the router.
void shutdown_handoff_router(std::unique_ptr<HandoffState> state) {
  if (!state) return;
  state->authorization_changes->close();
  state->relay.reset();
  if (auto r = state->router->shutdown("the phone endpoint was stopped"); r)
    DZ_DEBUG(kRuntimeTarget, "handoff router shut down");
  else
    DZ_WARN(kRuntimeTarget, "handoff router shutdown failed: {}", r.error());
  state.reset();
}

void persist_handoff_enabled(shell::App& app, bool enabled) {
  auto store = open_config_store(app);
  if (!store) {
    DZ_WARN(kRuntimeTarget, "handoff could not persist the enabled flag: {}", store.error().message());
    return;
  }
  (*store)->set(kEnabledKey, enabled);
}

// The slot is made even when the flag is off, which registers the exit step early. Only a stored
// boolean true leads to a restore, and that runs on the pool so that start-up does not wait for
// the bind.
void restore_handoff_on_start(shell::App& app) {
  (void)handoff_runtime(app);
  auto store = open_config_store(app);
  const auto flag = store ? (*store)->get(kEnabledKey) : std::nullopt;
  if (!flag || !flag->is_boolean() || !flag->get<bool>()) {
    DZ_DEBUG(kRuntimeTarget, "handoff is disabled; not restoring");
    return;
  }
  app.spawn([&app] { restore_handoff(app); });
}

void restore_handoff(shell::App& app) {
  auto runtime = handoff_runtime(app);
  uint64_t stops_at_begin;
  {
    std::lock_guard lock(runtime->lock);
    // Remembered because an empty slot alone cannot tell a stop from no change: with 2 here and 3
    // after the start, a stop came in between and the new endpoint must not be installed.
    stops_at_begin = runtime->stops;
  }
  DZ_INFO(kRuntimeTarget, "restoring handoff endpoint in the background");
  auto started = start_handoff_endpoint(app);
  if (!started) {
    const std::string message = started.error().chain(": ");
    DZ_ERROR(kRuntimeTarget, "failed to restore handoff endpoint: {}", message);
    log_error(emit_handoff_activity(app, HandoffActivity{.state = "error", .message = message}));
    return;
  }
  std::unique_lock lock(runtime->lock);
  if (runtime->state || runtime->stops != stops_at_begin) {
    const bool started_by_hand = runtime->state != nullptr;
    lock.unlock();
    if (started_by_hand)
      DZ_DEBUG(kRuntimeTarget, "handoff was started manually during restore; dropping the restored one");
    else
      DZ_DEBUG(kRuntimeTarget, "handoff was stopped during restore; dropping the restored one");
    shutdown_handoff_router(std::move(*started));
    return;
  }
  DZ_INFO(kRuntimeTarget, "handoff restored: {}", (*started)->endpoint_id);
  runtime->state = std::move(*started);
  lock.unlock();
  log_error(emit_handoff_activity(app, HandoffActivity{.state = "ready"}));
}

void drop_handoff_at_exit(shell::App& app) {
  auto runtime = app.state<HandoffRuntime>();
  if (!runtime) return;
  // Waiting here could hold up the exit behind whoever has the slot; in that case the state stays
  // where it is. When both exit events arrive, the second finds the slot empty.
  std::unique_lock lock(runtime->lock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  std::unique_ptr<HandoffState> state = std::move(runtime->state);
  lock.unlock();
  if (!state) return;
  // No orderly shutdown: close every connection at once so that no handler keeps the exit waiting.
  state->authorization_changes->close();
  state->relay.reset();
  state->router->endpoint().shutdown("the program is ending");
  state.reset();
}

}  // namespace dz::handoff
