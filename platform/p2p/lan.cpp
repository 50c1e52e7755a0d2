/*
 * Publishes the endpoint through Avahi and finds other endpoints by browsing for the same service
 * type. The publisher runs on Avahi's own thread: a first timer calls connect, the client's
 * callback adds the records once the daemon runs, and the group's callback reports the outcome or
 * picks another name, while failures lead back to connect through one retry timer. Avahi objects
 * are used on that thread until the loop is stopped; the state alone crosses threads, under a
 * mutex. Lookups are separate and drive their own loop on the caller's thread until a condition
 * holds or time runs out.
 */
#include "platform/p2p/lan.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <pthread.h>

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace dz::p2p {

using Clock = std::chrono::steady_clock;

namespace {

// How long to wait before asking a missing or failed daemon again.
constexpr unsigned kRetryMs = 2000;
// A DNS label holds at most 63 bytes.
constexpr std::size_t kMaxName = 63;

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

// Cuts at a UTF-8 character boundary.
std::string clip_name(std::string name) {
  if (name.size() <= kMaxName) return name;
  // name[end] is the first byte dropped; while it is a continuation byte the cut moves left. 62
  // ASCII bytes followed by a two-byte character make 64: byte 63 is a continuation, so the cut
  // falls at 62 and the whole character goes.
  std::size_t end = kMaxName;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
  return name;
}

std::string unavailable_text(int error) {
  if (error == AVAHI_ERR_NO_DAEMON) return "the Avahi daemon is not running";
  if (error == AVAHI_ERR_DISCONNECTED) return "lost the Avahi daemon";
  return fmt::format("Avahi: {}", avahi_strerror(error));
}

}  // namespace

std::string describe(const LanState& state) {
  switch (state.phase) {
    case LanState::Phase::Starting:
      return state.name.empty() ? "publishing on the local network"
                                : fmt::format("publishing on the local network as \"{}\"", state.name);
    case LanState::Phase::Published:
      return fmt::format("published on the local network as \"{}\"", state.name);
    case LanState::Phase::Unavailable:
      return fmt::format("local network publishing unavailable: {}", state.failure);
    case LanState::Phase::Withdrawn:
      return "withdrawn from the local network";
  }
  return {};
}

// ---- publishing, on the poll thread "p2p-lan" ----

struct LanPublisher::Impl {
  std::string id;
  std::string txt;
  // An empty port means no socket of that family, so no record is added for it.
  std::optional<std::uint16_t> port4;
  std::optional<std::uint16_t> port6;
  LanOptions options;
  std::string name;

  AvahiThreadedPoll* poll = nullptr;
  const AvahiPoll* api = nullptr;
  AvahiClient* client = nullptr;
  AvahiEntryGroup* group = nullptr;
  AvahiTimeout* retry = nullptr;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  LanState state;

  // Calls come from the loop thread, or from start and the destructor while no loop runs, so there
  // is one writer at a time and the lock can be dropped between comparing and storing. on_change
  // runs unlocked and may call state(), which still gives the previous value.
  void set_state(LanState::Phase phase, std::string failure = {}) {
    LanState now{phase, name, std::move(failure)};
    {
      std::lock_guard lock(mu);
      if (now.phase == state.phase && now.name == state.name && now.failure == state.failure) return;
    }
    // Reported before anyone waiting sees it, so a waiter finds the line logged already.
    if (options.on_change) options.on_change(now);
    {
      std::lock_guard lock(mu);
      state = now;
    }
    cv.notify_all();
  }

  // One timer serves all retries: a second call moves its deadline, so several failures close
  // together lead to one reconnect.
  void schedule_connect(unsigned ms) {
    timeval tv;
    avahi_elapse_time(&tv, ms, 0);
    if (retry) {
      api->timeout_update(retry, &tv);
    } else {
      retry = api->timeout_new(
          api, &tv, [](AvahiTimeout*, void* self) { static_cast<Impl*>(self)->connect(); }, this);
    }
  }

  void connect() {
    // A null time disarms the timer, so a retry still pending cannot tear down the client made
    // below.
    if (retry) api->timeout_update(retry, nullptr);
    if (client) avahi_client_free(client);  // frees the group too
    // Cleared before the new client is made, because its callback may run inside avahi_client_new
    // and add_services tests group.
    client = nullptr;
    group = nullptr;
    int error = 0;
    // NO_FAIL: without a daemon the client waits for one to appear instead of failing.
    AvahiClient* made = avahi_client_new(
        api, AVAHI_CLIENT_NO_FAIL,
        [](AvahiClient* c, AvahiClientState s, void* self) { static_cast<Impl*>(self)->on_client(c, s); }, this,
        &error);
    if (!made) {
      set_state(LanState::Phase::Unavailable, unavailable_text(error));
      schedule_connect(kRetryMs);
      return;
    }
    client = made;
  }

  void on_client(AvahiClient* c, AvahiClientState s) {
    client = c;  // also called from inside avahi_client_new, before it returns
    switch (s) {
      case AVAHI_CLIENT_S_RUNNING:
        // Chosen once: after a daemon restart the endpoint comes back under the name it had,
        // renames included.
        if (name.empty()) {
          const char* host = avahi_client_get_host_name(c);
          name = clip_name(host && *host ? host : "endpoint");
        }
        add_services();
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being (re)registered; our records follow once it runs again.
        if (group) avahi_entry_group_reset(group);
        set_state(LanState::Phase::Starting);
        break;
      // No timer here: the client itself calls back when a daemon appears.
      case AVAHI_CLIENT_CONNECTING:
        set_state(LanState::Phase::Unavailable, unavailable_text(AVAHI_ERR_NO_DAEMON));
        break;
      case AVAHI_CLIENT_FAILURE:
        // Usually the daemon went away. The client cannot be freed inside its own callback: a
        // new one (which waits for the daemon) is made from the timer.
        set_state(LanState::Phase::Unavailable, unavailable_text(avahi_client_errno(c)));
        schedule_connect(100);
        break;
    }
  }

  // Needs a running client. One group is made per client and refilled after a reset; the records
  // reach the network at the commit, and on_group hears the result.
  void add_services() {
    if (!group) {
      group = avahi_entry_group_new(
          client,
          [](AvahiEntryGroup* g, AvahiEntryGroupState s, void* self) { static_cast<Impl*>(self)->on_group(g, s); },
          this);
      if (!group) {
        set_state(LanState::Phase::Unavailable, unavailable_text(avahi_client_errno(client)));
        schedule_connect(kRetryMs);
        return;
      }
    }
    // A group that already holds records is registered or on its way there.
    if (!avahi_entry_group_is_empty(group)) return;
    set_state(LanState::Phase::Starting);
    int added = 0;
    // Stays in place when neither port is set: added is then 0, and this error goes to the failure
    // branch instead of committing an empty group.
    int last_error = AVAHI_ERR_INVALID_ARGUMENT;
    for (auto [protocol, port] : {std::pair{AVAHI_PROTO_INET, port4}, std::pair{AVAHI_PROTO_INET6, port6}}) {
      if (!port) continue;
      int rv = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, protocol, AvahiPublishFlags(0), name.c_str(),
                                             kLanServiceType, nullptr, nullptr, *port, txt.c_str(), nullptr);
      // Both records must share one name, so a collision on the second drops the first as well:
      // rename resets the group and starts over.
      if (rv == AVAHI_ERR_COLLISION) return rename();
      // A daemon without IPv6 refuses that family; the other one is still worth publishing.
      if (rv < 0)
        last_error = rv;
      else
        ++added;
    }
    int rv = added > 0 ? avahi_entry_group_commit(group) : last_error;
    if (rv < 0) {
      avahi_entry_group_reset(group);
      set_state(LanState::Phase::Unavailable, unavailable_text(rv));
      schedule_connect(kRetryMs);
    }
  }

  void on_group(AvahiEntryGroup* g, AvahiEntryGroupState s) {
    group = g;
    switch (s) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        set_state(LanState::Phase::Published);
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        // Someone on the network has this name already.
        rename();
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        set_state(LanState::Phase::Unavailable, unavailable_text(avahi_client_errno(avahi_entry_group_get_client(g))));
        schedule_connect(kRetryMs);
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  void rename() {
    // Avahi counts up: "desk" becomes "desk #2", then "desk #3". On a failed allocation the old
    // name is tried again.
    char* next = avahi_alternative_service_name(name.c_str());
    if (next) {
      name = clip_name(next);
      avahi_free(next);
    }
    // Must come before add_services, which returns at once for a group that is not empty.
    avahi_entry_group_reset(group);
    add_services();
  }
};

LanPublisher::LanPublisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<LanPublisher> LanPublisher::start(std::string id, std::vector<Address> bound, LanOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->id = std::move(id);
  impl->txt = "id=" + impl->id;
  for (const Address& a : bound) {
    // The first port of each family wins: ports 4000 (IPv4), 4001 (IPv6) and 4002 (IPv4) give
    // port4 = 4000 and port6 = 4001.
    auto& port = a.address().is_v6() ? impl->port6 : impl->port4;
    if (!port) port = a.port();
  }
  impl->name = clip_name(options.name);
  impl->options = std::move(options);
  impl->state.name = impl->name;
  std::unique_ptr<LanPublisher> publisher(new LanPublisher(std::move(impl)));
  Impl& p = *publisher->impl_;
  p.poll = avahi_threaded_poll_new();
  if (!p.poll) {
    p.set_state(LanState::Phase::Unavailable, "Avahi: cannot start its event loop");
    return publisher;
  }
  p.api = avahi_threaded_poll_get(p.poll);
  timeval now;
  // Due at once, but it cannot run until the loop starts, so connect and all later Avahi work
  // happen on that thread.
  avahi_elapse_time(&now, 0, 0);
  // The first work on the loop's own thread: name it, then reach the daemon.
  p.api->timeout_new(
      p.api, &now,
      [](AvahiTimeout* t, void* self) {
        auto* impl = static_cast<Impl*>(self);
        pthread_setname_np(pthread_self(), "p2p-lan");
        impl->api->timeout_free(t);
        impl->connect();
      },
      &p);
  if (avahi_threaded_poll_start(p.poll) < 0) {
    avahi_threaded_poll_free(p.poll);
    p.poll = nullptr;
    p.set_state(LanState::Phase::Unavailable, "Avahi: cannot start its event loop");
  }
  return publisher;
}

LanPublisher::~LanPublisher() {
  Impl& p = *impl_;
  if (p.poll) {
    // Stopping waits for the loop thread to end, so no callback can touch Impl from here on.
    avahi_threaded_poll_stop(p.poll);
    // The loop no longer runs: its objects are ours to free. Freeing the client frees the group,
    // which withdraws the records.
    if (p.retry) p.api->timeout_free(p.retry);
    if (p.client) avahi_client_free(p.client);
    avahi_threaded_poll_free(p.poll);
  }
  p.client = nullptr;
  p.group = nullptr;
  // Last, when the records are already gone; on_change runs on the destroying thread.
  p.set_state(LanState::Phase::Withdrawn);
}

LanState LanPublisher::state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

bool LanPublisher::wait_until(const std::function<bool(const LanState&)>& done,
                              std::chrono::milliseconds timeout) const {
  // done runs with the mutex held, so it must not call state(). It is tested before the first
  // wait, so a state already reached returns at once.
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return done(impl_->state); });
}

// ---- looking up, on the caller's thread ----

namespace {

// Avahi keeps a pointer to this object for its callbacks, so it must stay where it is. The
// callbacks run inside the loop on the same thread, hence no lock.
struct Lookup {
  AvahiSimplePoll* poll = nullptr;
  AvahiClient* client = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  // Resolvers started and not yet answered. Together with all_for_now it tells when browsing is
  // complete; either alone could hold too early.
  int pending = 0;
  bool all_for_now = false;
  std::string failure;
  std::vector<LanService> found;

  ~Lookup() {
    if (browser) avahi_service_browser_free(browser);
    if (client) avahi_client_free(client);  // frees the resolvers still running
    if (poll) avahi_simple_poll_free(poll);
  }

  static void on_client(AvahiClient* c, AvahiClientState s, void* self) {
    auto* l = static_cast<Lookup*>(self);
    if (s == AVAHI_CLIENT_FAILURE) l->failure = unavailable_text(avahi_client_errno(c));
  }

  static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* self) {
    auto* l = static_cast<Lookup*>(self);
    switch (event) {
      // The resolver is not stored: on_resolve frees it, or the client does. One that could not be
      // made is not counted, so it cannot hold up the end.
      case AVAHI_BROWSER_NEW:
        // Resolve within the family the record came on: its port belongs to that family's socket.
        if (avahi_service_resolver_new(l->client, interface, protocol, name, type, domain, protocol,
                                       AvahiLookupFlags(0), on_resolve, l))
          ++l->pending;
        break;
      case AVAHI_BROWSER_ALL_FOR_NOW:
        l->all_for_now = true;
        break;
      case AVAHI_BROWSER_FAILURE:
        l->failure = unavailable_text(avahi_client_errno(l->client));
        break;
      case AVAHI_BROWSER_REMOVE:
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
  }

  static void on_resolve(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                         const char* name, const char*, const char*, const char* host, const AvahiAddress* address,
                         std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* self) {
    auto* l = static_cast<Lookup*>(self);
    // Failed resolutions count down too, so an unreachable service does not keep the lookup
    // waiting.
    --l->pending;
    if (event == AVAHI_RESOLVER_FOUND && address) {
      char text[AVAHI_ADDRESS_STR_MAX];
      avahi_address_snprint(text, sizeof text, address);
      std::error_code ec;
      auto ip = asio::ip::make_address(text, ec);
      if (!ec) {
        // A link-local address means nothing without its interface: fe80::1 seen on interface 3
        // gets scope id 3.
        if (ip.is_v6() && ip.to_v6().is_link_local()) {
          auto v6 = ip.to_v6();
          v6.scope_id(static_cast<unsigned long>(interface));
          ip = v6;
        }
        LanService service;
        service.name = name ? name : "";
        service.host = host ? host : "";
        service.address = Address(ip, port);
        for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
          // TXT entries are counted bytes, so the size is passed along. The first "id=" entry
          // wins: "id=ab" gives "ab".
          std::string entry(reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
                            avahi_string_list_get_size(item));
          if (entry.starts_with("id=") && service.id.empty()) service.id = entry.substr(3);
          service.txt.push_back(std::move(entry));
        }
        l->found.push_back(std::move(service));
      }
    }
    // One answer is enough; freeing the resolver stops further calls, which would count pending
    // down again.
    avahi_service_resolver_free(r);
  }

  std::expected<void, std::string> start() {
    poll = avahi_simple_poll_new();
    if (!poll) return std::unexpected("Avahi: cannot start its event loop");
    int error = 0;
    client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), on_client, this, &error);
    if (!client) return std::unexpected(unavailable_text(error));
    browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kLanServiceType, nullptr,
                                        AvahiLookupFlags(0), on_browse, this);
    if (!browser) return std::unexpected(unavailable_text(avahi_client_errno(client)));
    return {};
  }

  // Runs the loop until `done` or the deadline; false on a failure.
  bool run_until(Clock::time_point deadline, const std::function<bool()>& done) {
    // done is tested before the time, so a result that is already there counts. Running out of
    // time is not a failure: the function still returns true, and the caller must look at what was
    // found.
    while (failure.empty() && !done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      if (avahi_simple_poll_iterate(poll, static_cast<int>(std::min<long long>(left, 100))) != 0) {
        failure = "Avahi: its event loop failed";
        break;
      }
    }
    return failure.empty();
  }
};

}  // namespace

std::expected<std::vector<LanService>, std::string> browse_lan(std::chrono::milliseconds timeout) {
  Lookup lookup;
  if (auto ok = lookup.start(); !ok) return std::unexpected(ok.error());
  // At the deadline the services resolved so far are returned, not an error.
  if (!lookup.run_until(Clock::now() + timeout, [&] { return lookup.all_for_now && lookup.pending == 0; }))
    return std::unexpected(lookup.failure);
  return lookup.found;
}

std::expected<std::vector<Address>, std::string> find_on_lan(std::string_view id, std::chrono::milliseconds timeout) {
  const std::string wanted = lower(id);
  Lookup lookup;
  if (auto ok = lookup.start(); !ok) return std::unexpected(ok.error());
  // The same service can be seen on several interfaces, so equal addresses are kept once.
  auto matches = [&] {
    std::vector<Address> out;
    for (auto& s : lookup.found)
      if (lower(s.id) == wanted && std::ranges::find(out, s.address) == out.end()) out.push_back(s.address);
    return out;
  };
  const auto deadline = Clock::now() + timeout;
  if (!lookup.run_until(deadline, [&] { return !matches().empty(); })) return std::unexpected(lookup.failure);
  if (matches().empty()) return std::unexpected(fmt::format("endpoint {} was not found on the local network", wanted));
  // The other family's record usually resolves a moment later.
  lookup.run_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(250)),
                   [&] { return lookup.pending == 0; });
  // A failure in the extra wait is ignored, since an address is already in hand.
  return matches();
}

}  // namespace dz::p2p
