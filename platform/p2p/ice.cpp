/*
 * Turns libnice connectivity into packet paths that a QUIC endpoint can use. Work on the NiceAgent
 * is posted to a shared GLib loop thread and waited for, while libnice's callbacks on that thread
 * store results in IceAgent::State and wake waiting callers through its condition variable. An
 * agent is created, exchanges descriptions with its peer, waits for a selected pair and then gives
 * out an IcePath. The two descriptions can be exchanged in either order: connect_via_relay gathers
 * first and sends an offer, RelayListener takes the offer first and then gathers its answer. The
 * listener's state is shared by its owner, a mailbox thread and one thread per accepted offer, and
 * that shared ownership lets the threads outlive the listener object.
 */
#include "platform/p2p/ice.hpp"

#include <agent.h>
#include <netdb.h>
#include <pthread.h>

#include <fmt/format.h>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace dz::p2p {

namespace {

using Clock = std::chrono::steady_clock;

// The one GLib context of every agent, run by the "p2p-ice" thread while any agent exists.
class IceLoop {
 public:
  // The static weak_ptr does not keep the loop alive, so the thread ends with its last holder and
  // a later call starts a new one. Holding the mutex over both the check and the creation keeps
  // two simultaneous callers from starting two loops.
  static std::shared_ptr<IceLoop> get() {
    static std::mutex mu;
    static std::weak_ptr<IceLoop> current;
    std::lock_guard lock(mu);
    if (auto loop = current.lock()) return loop;
    auto loop = std::shared_ptr<IceLoop>(new IceLoop());
    current = loop;
    return loop;
  }
  ~IceLoop() {
    g_main_loop_quit(loop_);
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      // After the join the thread has made its last use of loop_ and context_, so the references
      // can be dropped below.
      thread_.join();
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  GMainContext* context() const { return context_; }

  // Runs `work` on the loop thread and waits for it.
  void run(const std::function<void()>& work) {
    // Work that is already on the loop thread has to run in place: queued, it would wait for a
    // thread that is itself blocked in the wait below.
    if (g_main_context_is_owner(context_)) return work();
    // The call record lives on the caller's stack. That works because run() does not return before
    // `done` is set, which also keeps `work` and whatever it captured by reference alive.
    struct Call {
      const std::function<void()>* work;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    } call{&work, {}, {}, false};
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          (*c->work)();
          // Notifying with the mutex held matters: the waiter cannot see `done`, return and
          // destroy the condition variable while notify_all() is still using it.
          std::lock_guard lock(c->mu);
          c->done = true;
          c->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock lock(call.mu);
    call.cv.wait(lock, [&] { return call.done; });
  }

 private:
  // The thread starts in the body, once context_ and loop_ exist. Work invoked before the loop is
  // running stays queued in the context until it is.
  IceLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "p2p-ice");
      // Makes this context the default for asynchronous GLib operations started on this thread, so
      // that their completions are dispatched here too.
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  // The order of declaration counts: context_ must be initialised before loop_, whose initialiser
  // uses it.
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// Goes through a sockaddr_storage, which has room for either family, and lets the copied family
// choose the length: on Linux 28 bytes for IPv6 and otherwise 16.
Address to_address(const NiceAddress& address) {
  sockaddr_storage storage{};
  nice_address_copy_to_sockaddr(&address, reinterpret_cast<sockaddr*>(&storage));
  Address out;
  std::size_t size = storage.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::memcpy(out.data(), &storage, size);
  out.resize(size);
  return out;
}

// SelectedPair::relayed() compares against the text "relayed", so that spelling must change in
// both places or in neither.
std::string type_name(NiceCandidateType type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "server-reflexive";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "peer-reflexive";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relayed";
  }
  return "unknown";
}

// The selected pair as the endpoint sees it: fixed ends, datagrams through the agent.
class IcePath : public PacketPath {
 public:
  // Takes a reference of its own on the agent, so a path that is still held after its IceAgent has
  // gone does not point at a freed object.
  IcePath(NiceAgent* agent, guint stream, Address local, Address remote)
      : agent_(NICE_AGENT(g_object_ref(agent))), stream_(stream), local_(local), remote_(remote) {}
  ~IcePath() override { g_object_unref(agent_); }
  void send(std::span<const std::uint8_t> datagram) override {
    // A closed path drops datagrams silently. The result of the send below is ignored as well: a
    // datagram that could not be sent counts as lost, which QUIC recovers from as it does on any
    // UDP path.
    if (closed_.load()) return;
    nice_agent_send(agent_, stream_, 1, static_cast<guint>(datagram.size()),
                    reinterpret_cast<const gchar*>(datagram.data()));
  }
  void set_receiver(Receiver receiver) override {
    std::lock_guard lock(mu_);
    receiver_ = std::move(receiver);
  }
  Address local() const override { return local_; }
  Address remote() const override { return remote_; }

  // Runs on the loop thread and holds mu_ during the callback. Once set_receiver() or close() has
  // returned, the previous receiver is therefore no longer running. In return, a receiver must not
  // call either of them on its own path, since the mutex is not recursive. Datagrams that come
  // before a receiver is set are dropped.
  void deliver(std::span<const std::uint8_t> datagram) {
    std::lock_guard lock(mu_);
    if (receiver_ && !closed_.load()) receiver_(datagram);
  }
  void close() {
    // Set before the lock is taken, so sends stop at once, even while a delivery still holds mu_.
    // Taking the lock then waits for that delivery to finish.
    closed_ = true;
    std::lock_guard lock(mu_);
    receiver_ = nullptr;
  }

 private:
  NiceAgent* agent_;
  guint stream_;
  Address local_;
  Address remote_;
  std::mutex mu_;
  Receiver receiver_;
  // Atomic because send() reads it without taking mu_.
  std::atomic<bool> closed_{false};
};

}  // namespace

// Tries the URIs in order and returns the first that parses and resolves; one that does not is
// skipped rather than failing the call. The lookup blocks the calling thread.
std::expected<TurnServer, std::string> turn_server(const rendezvous::TurnCredentials& credentials) {
  for (auto& uri : credentials.uris) {
    std::string_view rest = uri;
    if (!rest.starts_with("turn:")) continue;  // turns: (TLS) is not used
    rest.remove_prefix(5);
    // Cuts off the query: "turn:relay:5000?transport=udp" leaves "relay:5000", hence host "relay"
    // and port "5000". With no '?', find() gives npos and the whole text stays. "turn:relay" keeps
    // the default port 3478.
    rest = rest.substr(0, rest.find('?'));
    std::string host;
    std::string port = "3478";
    // Brackets keep the colons of an IPv6 literal apart from the one before the port. In
    // "[h]:5000" the bracket closes at index 2, so the host is the 1 character from index 1 and
    // the port starts at index 4.
    if (!rest.empty() && rest.front() == '[') {
      auto close = rest.find(']');
      if (close == std::string_view::npos) continue;
      host = rest.substr(1, close - 1);
      if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
    } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    } else {
      host = rest;
    }
    // Admits one to five digits, so std::stoul below cannot throw. "turn:relay:" ends up with an
    // empty port and is skipped here.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) continue;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // The relay is configured by IP address, so the name is resolved and the first result turned
    // back into numeric text. A host that is already numeric passes through the same way.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) continue;
    char text[NI_MAXHOST];
    bool ok = getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0;
    freeaddrinfo(found);
    if (!ok) continue;
    return TurnServer{text, static_cast<std::uint16_t>(std::stoul(port)), credentials.username, credentials.password};
  }
  return std::unexpected("no usable TURN server in the credentials");
}

// ---- the agent ----

struct IceAgent::State {
  // Each agent holds a share of the loop, which keeps the thread running at least as long as this
  // state.
  std::shared_ptr<IceLoop> loop;
  NiceAgent* agent = nullptr;
  guint stream = 0;
  IceConfig config;
  // Guards gathering, gathered, component and path. `agent` and `stream` are not under it: they
  // are written only in work run on the loop thread.
  std::mutex mu;
  std::condition_variable cv;
  // Claimed by the first caller of local_description(); `gathered` is set later, by libnice's
  // signal.
  bool gathering = false;
  bool gathered = false;
  NiceComponentState component = NICE_COMPONENT_STATE_DISCONNECTED;
  // Empty until wait_connected() succeeds; datagrams received before that are dropped by the
  // receive callback.
  std::shared_ptr<IcePath> path;
};

std::expected<std::unique_ptr<IceAgent>, std::string> IceAgent::create(const IceConfig& config, bool controlling) {
  auto state = std::make_shared<State>();
  state->loop = IceLoop::get();
  state->config = config;
  std::string failure;
  State* s = state.get();
  // The whole setup is one piece of work on the loop thread, so no callback of this agent can be
  // dispatched halfway through. Errors leave through `failure`, because the work itself returns
  // nothing.
  state->loop->run([&] {
    s->agent = nice_agent_new(s->loop->context(), NICE_COMPATIBILITY_RFC5245);
    if (!s->agent) {
      failure = "failed to create the ICE agent";
      return;
    }
    // No UPnP, no TCP candidates: only what the configuration names.
    g_object_set(s->agent, "controlling-mode", controlling ? TRUE : FALSE, "force-relay",
                 config.force_relay ? TRUE : FALSE, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
    for (auto& text : config.local_addresses) {
      NiceAddress address;
      nice_address_init(&address);
      if (!nice_address_set_from_string(&address, text.c_str()) || !nice_agent_add_local_address(s->agent, &address)) {
        failure = fmt::format("invalid local address {}", text);
        return;
      }
    }
    // libnice returns 0 on failure and numbers real streams from 1, so 0 can also tell the
    // destructor that there is no stream to remove.
    s->stream = nice_agent_add_stream(s->agent, 1);
    if (s->stream == 0) {
      failure = "failed to add the ICE stream";
      return;
    }
    // The SDP functions use the name as the media type of the m= line. Both peers create their
    // agents here, so the names agree.
    nice_agent_set_stream_name(s->agent, s->stream, "application");
    // Has to come before gathering starts, since relayed candidates are gathered only from servers
    // known by then.
    if (config.turn && !nice_agent_set_relay_info(s->agent, s->stream, 1, config.turn->host.c_str(), config.turn->port,
                                                  config.turn->username.c_str(), config.turn->password.c_str(),
                                                  NICE_RELAY_TYPE_TURN_UDP)) {
      failure = fmt::format("invalid TURN server {}:{}", config.turn->host, config.turn->port);
      return;
    }
    // Connected before anything can start gathering, so the signal cannot be missed. The handlers
    // receive a bare State pointer, which is why the destructor must disconnect them before the
    // state goes.
    g_signal_connect(s->agent, "candidate-gathering-done", G_CALLBACK(+[](NiceAgent*, guint, gpointer data) {
                       auto* st = static_cast<State*>(data);
                       std::lock_guard lock(st->mu);
                       st->gathered = true;
                       st->cv.notify_all();
                     }),
                     s);
    g_signal_connect(s->agent, "component-state-changed",
                     G_CALLBACK(+[](NiceAgent*, guint, guint, guint component_state, gpointer data) {
                       auto* st = static_cast<State*>(data);
                       std::lock_guard lock(st->mu);
                       st->component = static_cast<NiceComponentState>(component_state);
                       st->cv.notify_all();
                     }),
                     s);
    // Attaching also ties the component's sockets to the loop's context, which is how the STUN and
    // TURN traffic gets read, not only application data.
    nice_agent_attach_recv(
        s->agent, s->stream, 1, s->loop->context(),
        +[](NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
          auto* st = static_cast<State*>(data);
          std::shared_ptr<IcePath> path;
          {
            // The path is copied out and mu released before delivery, so the receiver does not run
            // under the state's lock. The copied pointer keeps the path alive meanwhile.
            std::lock_guard lock(st->mu);
            path = st->path;
          }
          if (path) path->deliver(std::span(reinterpret_cast<const std::uint8_t*>(buf), len));
        },
        s);
  });
  // Wrapped before `failure` is checked, so a setup that stopped halfway is taken down by the
  // ordinary destructor, which copes with a missing agent or stream.
  auto agent = std::unique_ptr<IceAgent>(new IceAgent(state));
  if (!failure.empty()) return std::unexpected(failure);
  return agent;
}

// Takes things down in a fixed order: the path stops carrying data, the signals are disconnected,
// the agent closes, and only then do the receive callback, the stream and our reference go. Blocks
// for up to about two seconds if the close does not complete.
IceAgent::~IceAgent() {
  State* s = state_.get();
  {
    std::lock_guard lock(s->mu);
    if (s->path) s->path->close();
  }
  if (!s->agent) return;
  // Release the TURN allocation at the server instead of leaving it to expire (bounded wait).
  struct Closing {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared because the wait below may give up first. The callback owns a share of its own on the
  // heap and deletes it, so a late completion still finds valid memory.
  auto closing = std::make_shared<Closing>();
  s->loop->run([s, closing] {
    // Matching on the data pointer removes both signal handlers at once, as both were connected
    // with `s`.
    g_signal_handlers_disconnect_matched(s->agent, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, s);
    // The receive callback stays until the end: the TURN server's answers come in through it.
    nice_agent_close_async(
        s->agent,
        +[](GObject*, GAsyncResult*, gpointer data) {
          auto* c = static_cast<std::shared_ptr<Closing>*>(data);
          {
            std::lock_guard lock((*c)->mu);
            (*c)->done = true;
          }
          (*c)->cv.notify_all();
          delete c;
        },
        new std::shared_ptr<Closing>(closing));
  });
  {
    // The wait is outside run() on purpose: the loop thread must be free to process the close and
    // the server's answer.
    std::unique_lock lock(closing->mu);
    closing->cv.wait_for(lock, std::chrono::seconds(2), [&] { return closing->done; });
  }
  s->loop->run([s] {
    if (s->stream) {
      // A null callback detaches the receiver, so nothing can be called with `s` after the state
      // is freed.
      nice_agent_attach_recv(s->agent, s->stream, 1, s->loop->context(), nullptr, nullptr);
      nice_agent_remove_stream(s->agent, s->stream);
    }
    // Drops only this object's reference. An IcePath still held elsewhere keeps the NiceAgent in
    // memory, but it is closed and sends nothing.
    g_object_unref(s->agent);
    s->agent = nullptr;
  });
}

// The first call starts gathering and waits for the signal; a call made after that finds
// `gathered` set and goes straight to generating the SDP.
std::expected<std::string, std::string> IceAgent::local_description() {
  State* s = state_.get();
  bool start = false;
  {
    std::lock_guard lock(s->mu);
    // Test and set happen under one lock, so of two simultaneous callers only one starts gathering
    // and the other just waits.
    start = !s->gathering;
    s->gathering = true;
  }
  if (start) {
    bool ok = false;
    s->loop->run([&] { ok = nice_agent_gather_candidates(s->agent, s->stream); });
    if (!ok) return std::unexpected("ICE gathering failed to start");
  }
  {
    std::unique_lock lock(s->mu);
    if (!s->cv.wait_for(lock, s->config.gather_timeout, [&] { return s->gathered; }))
      return std::unexpected("ICE gathering timed out");
  }
  std::string sdp;
  s->loop->run([&] {
    g_autofree gchar* text = nice_agent_generate_local_sdp(s->agent);
    if (text) sdp = text;
  });
  // With TURN configured, a missing relayed candidate is an error even if host candidates were
  // found: a connection that needs the relay would otherwise fail later with a less useful reason.
  if (s->config.turn && relayed_candidates() == 0)
    return std::unexpected(fmt::format("the TURN server {}:{} gave no relay address (refused credentials?)",
                                       s->config.turn->host, s->config.turn->port));
  // The SDP also carries the ICE credentials, so an empty candidate list does not show as empty
  // text; the candidate lines have to be looked for.
  if (sdp.find("a=candidate") == std::string::npos) return std::unexpected("ICE gathered no candidate");
  return sdp;
}

std::size_t IceAgent::relayed_candidates() const {
  State* s = state_.get();
  std::size_t count = 0;
  s->loop->run([&] {
    // The list and its candidates are copies owned by the caller, hence both the free per
    // candidate and the free of the list.
    GSList* list = nice_agent_get_local_candidates(s->agent, s->stream, 1);
    for (GSList* item = list; item; item = item->next) {
      auto* candidate = static_cast<NiceCandidate*>(item->data);
      if (candidate->type == NICE_CANDIDATE_TYPE_RELAYED) ++count;
      nice_candidate_free(candidate);
    }
    g_slist_free(list);
  });
  return count;
}

std::expected<void, std::string> IceAgent::set_remote_description(const std::string& sdp) {
  State* s = state_.get();
  int added = -1;
  // Gives the number of candidates added, or a negative value if the text cannot be parsed; zero
  // is kept apart because the text was valid but of no use.
  s->loop->run([&] { added = nice_agent_parse_remote_sdp(s->agent, sdp.c_str()); });
  if (added < 0) return std::unexpected("the peer's ICE description is malformed");
  if (added == 0) return std::unexpected("the peer's ICE description has no usable candidate");
  return {};
}

std::optional<SelectedPair> IceAgent::selected_pair() const {
  State* s = state_.get();
  std::optional<SelectedPair> out;
  s->loop->run([&] {
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    // The two candidates still belong to the agent, so they are not freed here, and what is needed
    // is copied while still on the loop thread.
    if (!nice_agent_get_selected_pair(s->agent, s->stream, 1, &local, &remote)) return;
    out = SelectedPair{type_name(local->type), type_name(remote->type), to_address(local->addr),
                       to_address(remote->addr)};
  });
  return out;
}

// Creates the path on the first success and returns the same one to later callers, without waiting
// again.
std::expected<std::shared_ptr<PacketPath>, std::string> IceAgent::wait_connected(std::chrono::milliseconds timeout) {
  State* s = state_.get();
  {
    std::unique_lock lock(s->mu);
    if (s->path) return s->path;
    // FAILED ends the wait too, so a hopeless attempt does not use up the timeout. The predicate
    // is tested first, so a state reached before this call counts.
    bool done = s->cv.wait_for(lock, timeout, [&] {
      return s->component == NICE_COMPONENT_STATE_READY || s->component == NICE_COMPONENT_STATE_FAILED;
    });
    if (!done) return std::unexpected("ICE connectivity checks timed out");
    if (s->component == NICE_COMPONENT_STATE_FAILED) return std::unexpected("ICE connectivity checks failed");
  }
  // Must be called with mu released: it waits for the loop thread, and a callback there may itself
  // be waiting for mu.
  auto pair = selected_pair();
  if (!pair) return std::unexpected("ICE selected no pair");
  std::lock_guard lock(s->mu);
  // Checked again because another caller may have created the path while the lock was released.
  if (!s->path) s->path = std::make_shared<IcePath>(s->agent, s->stream, pair->local, pair->remote);
  return s->path;
}

// ---- through the rendezvous ----

namespace {

// Truncates but gives at least one second: 1500 ms becomes 1 s, 400 ms also 1 s, and the default
// 20'000 ms becomes 20 s.
std::chrono::seconds whole_seconds(std::chrono::milliseconds ms) {
  return std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(ms));
}

// The configuration of one agent: TURN credentials from the rendezvous when asked for, asked with
// the published `key`.
std::expected<IceConfig, std::string> agent_config(rendezvous::Client& client, const RelaySettings& settings,
                                                   const SecretKey& key, const std::string& label) {
  // A copy, so that one agent's credentials do not end up in the shared settings. With use_turn
  // off, a TURN server already present in settings.ice is kept.
  IceConfig config = settings.ice;
  if (!settings.use_turn) return config;
  auto credentials = client.turn_credentials(key, label);
  if (!credentials) return std::unexpected(credentials.error());
  auto server = turn_server(*credentials);
  if (!server) return std::unexpected(server.error());
  config.turn = *server;
  return config;
}

}  // namespace

// Compared with `running`, which counts the mailbox thread as well. With 8 offers in progress it
// stands at 9, more than 8, and the next is dropped; with 7 it is 8, and one more is accepted.
constexpr int kMaxOffersAtOnce = 8;

// State shared by the listener object, the mailbox thread and the offer threads, each holding a
// shared_ptr to it. `mu` guards stopping, failure, agents, pairs and reported. The endpoint is a
// plain pointer, used only under `mu` and, in serve(), only while `stopping` is false; this is
// what allows the endpoint to go once the listener has been destroyed.
struct RelayListener::Loop {
  Loop(Endpoint& e, const SecretKey& k, RelaySettings s, rendezvous::Client c)
      : endpoint(&e), key(k), settings(std::move(s)), client(std::move(c)) {}
  Endpoint* endpoint;
  SecretKey key;
  RelaySettings settings;
  rendezvous::Client client;
  mutable std::mutex mu;
  bool stopping = false;
  std::string failure;
  std::deque<std::pair<std::unique_ptr<IceAgent>, std::shared_ptr<PacketPath>>> agents;
  std::vector<SelectedPair> pairs;
  std::atomic<int> running{0};
  std::condition_variable wake;
  // Empty until the first report, so that one always reaches `on_change`.
  std::optional<std::pair<bool, std::string>> reported;
  std::chrono::seconds life = rendezvous::kDefaultRecordLife;  // of the record, as the rendezvous said

  // Tells `on_change` about a change of reachability (or of the reason), once.
  void report(bool reachable, const std::string& why) {
    {
      std::lock_guard lock(mu);
      if (reported && reported->first == reachable && reported->second == why) return;
      reported = std::pair{reachable, why};
      if (reachable) failure.clear();
    }
    // Called with `mu` released, so the callback may ask the listener for last_failure() or
    // pairs().
    if (settings.on_change) settings.on_change(reachable, why);
  }

  // Only records the text. Reachability is left alone, because one failed offer says nothing about
  // the rendezvous.
  void fail(std::string text) {
    std::lock_guard lock(mu);
    failure = std::move(text);
  }
  bool stopped() const {
    std::lock_guard lock(mu);
    return stopping;
  }

  // One offer: an agent of our own, the signed answer, then the pair on the endpoint.
  void serve(rendezvous::Offer offer) {
    auto config = agent_config(client, settings, key, key.id());
    if (!config) return fail(config.error());
    // Takes the controlled role; connect_via_relay() takes the controlling one.
    auto agent = IceAgent::create(*config, false);
    if (!agent) return fail(agent.error());
    if (auto remote = (*agent)->set_remote_description(offer.sdp); !remote) return fail(remote.error());
    auto sdp = (*agent)->local_description();
    if (!sdp) return fail(sdp.error());
    // The answer goes out before the wait, as the peer cannot begin its checks without our
    // candidates.
    if (auto sent = client.answer(key, offer.session, *sdp); !sent) return fail(sent.error());
    auto path = (*agent)->wait_connected(settings.connect_timeout);
    if (!path) return fail(path.error());
    auto pair = (*agent)->selected_pair();
    // The lock covers both the test of `stopping` and the attach, so the destructor cannot run in
    // between and miss this path. If we are stopping, the lock is released before the local agent
    // is destroyed.
    std::lock_guard lock(mu);
    if (stopping) return;
    endpoint->attach_path(*path);
    if (pair) pairs.push_back(*pair);
    agents.emplace_back(std::move(*agent), *path);
    // Old pairs go once there are many (a pair outlives its connection otherwise).
    while (agents.size() > 16) {
      // Detached before the agent is popped, since the agent's destructor closes the path. The
      // 17th pair pushes out the oldest.
      endpoint->detach_path(agents.front().second);
      agents.pop_front();
    }
  }
};

namespace {

// Waits after successive failures are 1, 2, 4, 8, 16 and then 30 seconds, as 32 is capped.
constexpr std::chrono::seconds kFirstRetry{1};
constexpr std::chrono::seconds kLastRetry{30};

// Milliseconds since the epoch: rising across restarts too.
std::uint64_t record_seq() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

void RelayListener::run(std::shared_ptr<Loop> loop, std::vector<std::string> addresses, bool published) {
  // Counts the mailbox thread itself, and is set before that thread can compare it with the limit.
  loop->running = 1;
  std::thread([loop, addresses = std::move(addresses), published]() mutable {
    pthread_setname_np(pthread_self(), "p2p-mailbox");
    auto retry = kFirstRetry;
    // The rendezvous forgets a record it is not told again: publish well within its lifetime.
    auto republish_at = Clock::now();
    // Reports a failure and waits before the next try (woken early when the listener goes).
    auto failed = [&](const std::string& why) {
      loop->fail(why);
      loop->report(false, why);
      std::unique_lock lock(loop->mu);
      loop->wake.wait_for(lock, retry, [&] { return loop->stopping; });
      retry = std::min(retry * 2, kLastRetry);
    };
    // start() has already published, so the first renewal is due after a third of the lifetime:
    // for 90 s, after 30 s.
    if (published) republish_at = Clock::now() + loop->life / 3;
    while (!loop->stopped()) {
      if (!published || Clock::now() >= republish_at) {
        auto sent = loop->client.publish(loop->key, {loop->key.id(), record_seq(), addresses});
        // `stopping` is checked again after each request, since the listener may have gone while
        // it was under way.
        if (loop->stopped()) break;
        if (!sent) {
          published = false;
          failed(fmt::format("relay unavailable: {}", sent.error()));
          continue;
        }
        published = true;
        republish_at = Clock::now() + std::max<Clock::duration>(std::chrono::seconds(1), *sent / 3);
      }
      loop->report(true, "");
      // The poll lasts until the renewal is due, but between 1 and 5 seconds: 40 s left gives 5,
      // and less than one second left gives 1. The upper limit also bounds how long the thread
      // asks to wait before it looks at `stopping` again.
      auto until_republish = std::chrono::duration_cast<std::chrono::seconds>(republish_at - Clock::now());
      auto offers =
          loop->client.poll(loop->key, std::clamp(until_republish, std::chrono::seconds(1), std::chrono::seconds(5)));
      if (loop->stopped()) break;
      if (!offers) {
        published = false;
        failed(offers.error());
        continue;
      }
      // Reset only after a successful poll. A rendezvous that accepts the record but refuses polls
      // is still retried ever more slowly.
      retry = kFirstRetry;
      for (auto& offer : *offers) {
        // Anybody may leave offers, and each costs an agent and a TURN allocation: only a few at once.
        if (loop->running.load() > kMaxOffersAtOnce) {
          loop->fail("too many relay offers at once; one was dropped");
          continue;
        }
        // Incremented here rather than in the new thread, so the next offer in the same batch is
        // already measured against it.
        loop->running++;
        std::thread([loop, offer] {
          loop->serve(offer);
          loop->running--;
        }).detach();
      }
    }
    loop->running--;
  }).detach();
}

std::expected<std::unique_ptr<RelayListener>, std::string> RelayListener::start(Endpoint& endpoint,
                                                                                const SecretKey& key,
                                                                                RelaySettings settings,
                                                                                std::vector<std::string> addresses) {
  auto client = rendezvous::Client::create(settings.rendezvous_url);
  if (!client) return std::unexpected(fmt::format("relay unavailable: {}", client.error()));
  // The first publish is done on the caller's thread, so a refusal comes back as this call's
  // error, before any thread exists.
  auto published = client->publish(key, {key.id(), record_seq(), addresses});
  if (!published) return std::unexpected(fmt::format("relay unavailable: {}", published.error()));
  auto loop = std::make_shared<Loop>(endpoint, key, std::move(settings), *client);
  loop->life = *published;
  run(loop, std::move(addresses), true);
  return std::unique_ptr<RelayListener>(new RelayListener(loop));
}

std::expected<std::unique_ptr<RelayListener>, std::string> RelayListener::keep(Endpoint& endpoint, const SecretKey& key,
                                                                               RelaySettings settings,
                                                                               std::vector<std::string> addresses) {
  auto client = rendezvous::Client::create(settings.rendezvous_url);
  if (!client) return std::unexpected(fmt::format("relay unavailable: {}", client.error()));
  auto loop = std::make_shared<Loop>(endpoint, key, std::move(settings), *client);
  // Passing false makes the mailbox thread do the first publish, so an unreachable rendezvous
  // becomes a retry there.
  run(loop, std::move(addresses), false);
  return std::unique_ptr<RelayListener>(new RelayListener(loop));
}

RelayListener::~RelayListener() {
  // The agents are moved here and destroyed after the lock is released, because closing each one
  // can take up to two seconds and other threads need `mu` to see `stopping`.
  std::deque<std::pair<std::unique_ptr<IceAgent>, std::shared_ptr<PacketPath>>> agents;
  {
    std::lock_guard lock(loop_->mu);
    loop_->stopping = true;
    // Cuts short a back-off wait, which could otherwise last up to 30 seconds.
    loop_->wake.notify_all();
    for (auto& [agent, path] : loop_->agents) loop_->endpoint->detach_path(path);
    agents.swap(loop_->agents);
  }
  // The mailbox thread ends with its current poll; it holds its own share of the loop.
}

std::string RelayListener::last_failure() const {
  std::lock_guard lock(loop_->mu);
  return loop_->failure;
}

std::vector<SelectedPair> RelayListener::pairs() const {
  std::lock_guard lock(loop_->mu);
  return loop_->pairs;
}

std::expected<RelayedConnection, std::string> connect_via_relay(Endpoint& client, const RelayConnectOptions& options) {
  auto failed = [](const std::string& why) { return std::unexpected(fmt::format("relay failed: {}", why)); };
  const auto& settings = options.settings;
  auto rendezvous = rendezvous::Client::create(settings.rendezvous_url);
  if (!rendezvous) return failed(rendezvous.error());
  // The record proves the endpoint is there (and signed by the pinned key) before any TURN allocation.
  if (auto record = rendezvous->lookup(options.pinned); !record) return failed(record.error());
  // The session ties the answer to this offer, and also serves as the label of the credentials
  // request.
  std::string session = rendezvous::new_session();
  // TURN credentials are only for a published key: the phone publishes its own (with no address).
  if (settings.use_turn)
    if (auto published = rendezvous->publish(options.identity, {options.identity.id(), record_seq(), {}}); !published)
      return failed(published.error());
  auto config = agent_config(*rendezvous, settings, options.identity, session);
  if (!config) return failed(config.error());
  auto agent = IceAgent::create(*config, true);
  if (!agent) return failed(agent.error());
  // Gathering comes first here, because the offer must carry our candidates; the remote
  // description arrives only with the answer. From here on, an early return destroys the agent and
  // so closes it.
  auto offer = (*agent)->local_description();
  if (!offer) return failed(offer.error());
  if (auto posted = rendezvous->post_offer(options.pinned, {session, *offer}); !posted) return failed(posted.error());
  // connect_timeout applies separately to the answer, the connectivity checks and the QUIC
  // connect, so with the default each may take up to 20 s.
  auto answer = rendezvous->wait_answer(options.pinned, session, whole_seconds(settings.connect_timeout));
  if (!answer) return failed(answer.error());
  if (auto remote = (*agent)->set_remote_description(*answer); !remote) return failed(remote.error());
  auto path = (*agent)->wait_connected(settings.connect_timeout);
  if (!path) return failed(path.error());
  auto pair = (*agent)->selected_pair();
  if (!pair) return failed("ICE selected no pair");
  ConnectOptions connect;
  // The address comes from the selected pair, while the datagrams themselves travel through
  // `connect.path`.
  connect.remote = (*path)->remote();
  connect.pinned = options.pinned;
  connect.alpn = options.alpn;
  connect.path = *path;
  connect.timeout = settings.connect_timeout;
  auto connection = client.connect(connect);
  if (!connection) return failed(connection.error());
  return RelayedConnection{std::move(*connection), std::move(*agent), *pair};
}

}  // namespace dz::p2p
